// A window with a plain text field, focused, and a password field below it,
// filling the screen of a bare X server (no window manager) so that the
// pointer, and with it the keyboard focus, is inside it.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Text Fields");
  QWidget window;
  window.setWindowTitle("Text Fields");
  auto* layout = new QVBoxLayout(&window);
  auto* plain = new QLineEdit;
  plain->setAccessibleName("plain");
  auto* password = new QLineEdit;
  password->setAccessibleName("password");
  password->setEchoMode(QLineEdit::Password);
  layout->addWidget(plain);
  layout->addWidget(password);
  window.setGeometry(0, 0, 640, 480);
  window.show();
  window.activateWindow();
  plain->setFocus();
  return QApplication::exec();
}
