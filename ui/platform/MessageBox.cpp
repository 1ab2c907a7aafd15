#include "platform/MessageBox.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// About the width QMessageBox wraps its text at, on a screen wide enough.
constexpr int kTextWidth = 500;
// A title bar holds the window menu, minimise, maximise and close beside
// the title, each about as wide as the bar is high.
constexpr int kTitleBarButtons = 4;
// Qt's own title bar on Wayland draws its title in this size, and keeps
// this much on its right for its three buttons and their spacing.
constexpr int kDrawnTitlePixelSize = 14;
constexpr int kDrawnTitleBarSide = 3 * 18 + 3 * 5 + 8 + 3;
// A text is long when, wrapped anywhere at TextWidth, it takes more than a
// third of the screen's height. Word wrap takes up to twice as many lines,
// so QMessageBox's box for a shorter text still fits, with its button.
constexpr int kLongTextShare = 3;

QRect AvailableArea(QWidget* parent) {
  QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

int TextWidth(const QRect& area) { return std::min(area.width() / 2, kTextWidth); }

// Two thirds of the screen's height, leaving the rest for the frame the
// window manager adds.
int BoxHeight(const QRect& area) { return area.height() * 2 / 3; }

bool IsLong(const QString& message, const QRect& area) {
  const QFontMetrics metrics(QApplication::font("QMessageBox"));
  const QRect wrapped =
      metrics.boundingRect(QRect(0, 0, TextWidth(area), 0), Qt::TextWrapAnywhere, message);
  return wrapped.height() > area.height() / kLongTextShare;
}

QIcon StandardIcon(QMessageBox::Icon icon, const QStyle& style) {
  switch (icon) {
    case QMessageBox::Information: return style.standardIcon(QStyle::SP_MessageBoxInformation);
    case QMessageBox::Warning: return style.standardIcon(QStyle::SP_MessageBoxWarning);
    case QMessageBox::Critical: return style.standardIcon(QStyle::SP_MessageBoxCritical);
    case QMessageBox::Question: return style.standardIcon(QStyle::SP_MessageBoxQuestion);
    default: return QIcon();
  }
}

// Screen readers say what an icon means only from its name.
QString IconName(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information: return QMessageBox::tr("Information");
    case QMessageBox::Warning: return QMessageBox::tr("Warning");
    case QMessageBox::Critical: return QMessageBox::tr("Error");
    case QMessageBox::Question: return QMessageBox::tr("Question");
    default: return QString();
  }
}

// QMessageBox makes room for its title in its own font, plus 50 pixels, and
// a window manager then cuts a title such as "watermarking" to "w…" beside
// its buttons. The width a title bar needs: the title in a bold font, of a
// size no smaller than the application's (window managers draw titles bold,
// often larger), and its buttons.
}  // namespace

int TitleBarWidth(const QString& title, const QWidget& box) {
  QFont font = QApplication::font();
  font.setBold(true);
  const int button = box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box);
  const int drawn = QFontMetrics(font).horizontalAdvance(title) + kTitleBarButtons * button;
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return drawn;
  // Qt's own title bar, where the compositor leaves it to the program: the
  // title centred in a 14-pixel font, clipped by the three buttons on the
  // right, so the same room again on the left.
  font.setPixelSize(kDrawnTitlePixelSize);
  return std::max(drawn, QFontMetrics(font).horizontalAdvance(title) + 2 * kDrawnTitleBarSide);
}

QWidget* DialogOwner() {
  if (QWidget* active = QApplication::activeWindow()) return active;
  QWidget* shown = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || window->windowType() != Qt::Window) continue;
    if (shown) return nullptr;
    shown = window;
  }
  return shown;
}

namespace {

// A row of no height across the box's grid holds it at least that wide: the
// box sizes itself from its layout each time it is shown.
void HoldWidth(QMessageBox& box, int width) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                grid->rowCount(), 0, 1, grid->columnCount());
}

// The icon is the label QMessageBox gives the icon's picture.
void NameIcon(QMessageBox& box) {
  for (QLabel* label : box.findChildren<QLabel*>()) {
    if (!label->pixmap().isNull()) label->setAccessibleName(IconName(box.icon()));
  }
}

QPlainTextEdit* ScrollingText(const QString& message, int width, QWidget* parent) {
  auto* text = new QPlainTextEdit(parent);
  text->setReadOnly(true);
  text->setPlainText(message);
  text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setMinimumWidth(width);
  return text;
}

void ShowScrollingBox(QMessageBox::Icon icon, const QString& title, const QString& message,
                      QWidget* parent, const QRect& area) {
  QDialog box(parent);
  box.setWindowTitle(title);
  auto* row = new QHBoxLayout;
  const QIcon standardIcon = StandardIcon(icon, *box.style());
  if (!standardIcon.isNull()) {
    auto* iconLabel = new QLabel(&box);
    const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    iconLabel->setPixmap(standardIcon.pixmap(size));
    iconLabel->setAccessibleName(IconName(icon));
    row->addWidget(iconLabel, 0, Qt::AlignTop);
  }
  row->addWidget(ScrollingText(message, TextWidth(area), &box));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setDefault(true);
  ok->setFocus();
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  auto* layout = new QVBoxLayout(&box);
  layout->addLayout(row);
  layout->addWidget(buttons);

  box.resize(box.sizeHint().width(), BoxHeight(area));
  box.setMaximumSize(area.size());
  QRect frame = box.frameGeometry();
  frame.moveCenter(area.center());
  box.move(frame.topLeft());
  box.exec();
}

}  // namespace

void ShowMessageBox(QMessageBox::Icon icon, const QString& title, const QString& message) {
  QWidget* parent = DialogOwner();
  const QRect area = AvailableArea(parent);
  if (area.isValid() && IsLong(message, area)) {
    ShowScrollingBox(icon, title, message, parent, area);
    return;
  }
  QMessageBox box(icon, title, message, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);  // outside text is never taken for markup
  HoldWidth(box, TitleBarWidth(title, box));
  NameIcon(box);
  box.exec();
}
