// The reference for the start-up benchmark: the least a Qt WebEngine program does to show a
// page (one view, the program's window size, an empty document), so the ratio measures what
// the program adds on top of bringing up Chromium.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(800, 548);
  view.setWindowTitle(QStringLiteral("minimal"));
  view.load(QUrl(QStringLiteral("data:text/html,<!doctype html><title>minimal</title>")));
  view.show();
  return app.exec();
}
