/*
 * Gives panels their accessible role through a factory installed with Qt, and numbers a form's
 * accessible children from one filtered list, so that count, child and index agree.
 */
#include "platform/Frames.h"

namespace {

QAccessibleInterface* AccessiblePanel(const QString& className, QObject* object) {
  // Qt asks with the object's class name, then its base classes', so subclasses of TPanel match
  // too; null lets it try elsewhere.
  if (className != QLatin1String("TPanel") || !object->isWidgetType()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
}

}  // namespace

TPanel::TPanel(QWidget* parent) : QFrame(parent) {
  static const bool installed = (QAccessible::installFactory(AccessiblePanel), true);
  Q_UNUSED(installed);
}

int TAccessibleForm::childCount() const { return int(controls().size()); }

QAccessibleInterface* TAccessibleForm::child(int index) const {
  const QList<QWidget*> children = controls();
  if (index < 0 || index >= children.size()) return nullptr;
  return QAccessible::queryAccessibleInterface(children[index]);
}

int TAccessibleForm::indexOfChild(const QAccessibleInterface* child) const {
  if (!child) return -1;
  // An object that is no widget casts to null, which the list never holds, so the result is -1.
  return int(controls().indexOf(qobject_cast<QWidget*>(child->object())));
}

// The child widgets Qt would list, in the same order, bevels left out.
QList<QWidget*> TAccessibleForm::controls() const {
  QList<QWidget*> children;
  for (QObject* object : widget()->children()) {
    auto* control = qobject_cast<QWidget*>(object);
    // With a label, a bevel and a button as children, the button has index 1.
    if (control && !control->isWindow() && !qobject_cast<TBevel*>(control)) children << control;
  }
  return children;
}
