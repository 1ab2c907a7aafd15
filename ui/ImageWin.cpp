#include "ImageWin.h"

#include <QPushButton>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FilePaths.h"
#include "platform/TextEncoding.h"
#include "ui_ImageWin.h"

namespace {

const QString kFilter = QStringLiteral("jpg|*.jpg|All files (*.*)|*.*");
const QString kJpegExtension = QStringLiteral(".JPG");
constexpr int kTestExtensionLength = 4;

// The name's extension from its last dot, upper-cased and cut to four
// characters: PHOTO.JPG, photo.jpg and photo.jpgx pass, photo.jpeg does not.
QString TestExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot).toUpper().left(kTestExtensionLength);
}

QByteArray FileNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

}  // namespace

TImageForm::TImageForm(QWidget* parent) : QWidget(parent), ui(new Ui::TImageForm) {
  ui->setupUi(this);
  SetUpWindow();
  LinkControls();
}

TImageForm::~TImageForm() = default;

void TImageForm::SetUpWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(size());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  // Label1 clips its text at 147 pixels, so the narrower a faithful font, the
  // more of a name shows: Liberation Sans has the metrics of Windows' sans
  // serif, DejaVu Sans is much wider.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setBold(true);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  setPalette(palette);
  // Enter presses the focused button, as on Windows; Qt does that only for
  // buttons in a dialog unless they are told to.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(true);
}

void TImageForm::LinkControls() {
  ui->DirectoryListBox1->SetFileList(ui->FileListBox1);
  ui->DriveComboBox1->SetDirList(ui->DirectoryListBox1);
  ui->FileListBox1->SetFileEdit(ui->FileEdit);
  ui->FilterComboBox1->SetFilter(kFilter);
  ui->FilterComboBox1->SetFileList(ui->FileListBox1);
  ui->FileEdit->setText(ui->FileListBox1->Mask());

  ConnectHandler(ui->FileListBox1, &TFileListBox::Click, this, [this] { FileListBox1Click(); });
  ConnectHandler(ui->Btn_Embbed, &QPushButton::clicked, this, [this] { Btn_EmbbedClick(); });
  ConnectHandler(ui->Btn_Decode, &QPushButton::clicked, this, [this] { Btn_DecodeClick(); });
}

void TImageForm::FileListBox1Click() {
  const QByteArray path = ui->FileListBox1->FilePath();
  const QByteArray name = FileNameOf(path);
  const QString shownName = DisplayName(name);
  if (TestExtension(shownName) != kJpegExtension) return;

  ui->Image1->LoadFromFile(path);
  SelectedPath = ui->DirectoryListBox1->DirectoryPath() + '/' + name;
  const TPicture& picture = ui->Image1->Picture();
  ui->Label1->setText(shownName +
                      QString::asprintf(" (%d x %d)", picture.Width(), picture.Height()));
  const bool accepted = !ui->Label1->text().isEmpty();
  ui->Btn_Embbed->setEnabled(accepted);
  ui->Btn_Decode->setEnabled(accepted);
}

void TImageForm::Btn_EmbbedClick() {
  QString text = QStringLiteral("zentok");
  if (!InputQuery(QStringLiteral("Input Data"), QStringLiteral("Please Input Data: "), text))
    return;
  JPGComment1.Comment = CommentBytes(text);
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.WriteComment();
  ShowMessage(QStringLiteral("Embbed OK"));
}

void TImageForm::Btn_DecodeClick() {
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.ReadComment();
  ShowMessage(JPGComment1.Comment.empty() ? QStringLiteral("No Data")
                                          : CommentText(JPGComment1.Comment));
}
