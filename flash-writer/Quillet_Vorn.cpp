// Quillet_Vorn, the flash writer: one window over the cards that Tarnok finds.
#include <QApplication>

#include "MainUnit.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillet_Vorn"));
  QApplication::setApplicationVersion(QStringLiteral(QUILLET_VORN_VERSION));
  TMainForm MainForm;
  MainForm.show();
  return app.exec();
}
