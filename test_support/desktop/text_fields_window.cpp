// A window with a plain text field, focused, and a password field below it,
// filling the screen of a bare X server (no window manager) so that the
// pointer, and with it the keyboard focus, is inside it.
//   text_fields_window [--labels N] [--echo]
// N labels come first, so that a search for the focused field walks past
// them (an accessibility tree of about N nodes). --echo prints the plain
// field's text as a line "plain: <text>" at start and after each change,
// "active" once the window has the focus and "inactive" once it lost it, for
// tests that watch the field without reading it over the accessibility bus
// themselves.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <charconv>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int labels = 0;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--labels") == 0 && i + 1 < argc) {
      ++i;
      std::from_chars(argv[i], argv[i] + std::strlen(argv[i]), labels);
    } else if (std::strcmp(argv[i], "--echo") == 0) {
      echo = true;
    }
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
  if (echo) {
    const auto print = [](const QString& text) {
      std::printf("plain: %s\n", text.toUtf8().constData());
      std::fflush(stdout);
    };
    print(plain->text());
    QObject::connect(plain, &QLineEdit::textChanged, print);
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
      std::printf(state == Qt::ApplicationActive ? "active\n" : "inactive\n");
      std::fflush(stdout);
    });
  }
  window.setGeometry(0, 0, 640, 480);
  window.show();
  window.activateWindow();
  plain->setFocus();
  return QApplication::exec();
}
