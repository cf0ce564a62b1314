// A window with a plain text field, focused, and a password field below it,
// filling the screen of a bare X server (no window manager) so that the
// pointer, and with it the keyboard focus, is inside it.
//   text_fields_window [--labels N]
// N labels come first, so that a search for the focused field walks past
// them (an accessibility tree of about N nodes).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <charconv>
#include <cstring>

int main(int argc, char** argv) {
  int labels = 0;
  if (argc == 3 && std::strcmp(argv[1], "--labels") == 0) {
    std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), labels);
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Text Fields");
  QWidget window;
  window.setWindowTitle("Text Fields");
  auto* layout = new QVBoxLayout(&window);
  if (labels > 0) {
    auto* scroll = new QScrollArea;
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    for (int i = 0; i < labels; ++i) rows->addWidget(new QLabel(QString("Label %1").arg(i)));
    scroll->setWidget(list);
    layout->addWidget(scroll);
  }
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
