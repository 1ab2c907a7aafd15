// The modal box a message is shown in. QMessageBox grows with its text and
// has no scroll bar, so a long text (a comment of many kilobytes) would
// push the box and its OK button off the screen; such a text goes in a box
// of its own that fits on the screen and scrolls.
#pragma once

#include <QMessageBox>
#include <QString>

// Shows `message` as plain text, never as markup, with one OK button that is
// the default; returns when the box is closed.
void ShowMessageBox(QMessageBox::Icon icon, const QString& title, const QString& message);

// The window a box is shown over, and its parent, so that a compositor places
// the box over it: the active one, or the program's one window shown when
// none is active, as when what the command line named fails before the
// window manager has activated the window, or on Wayland, where the
// compositor need not say.
QWidget* DialogOwner();

// The width a title bar needs for `title` over `box`, with its buttons.
int TitleBarWidth(const QString& title, const QWidget& box);
