// The flash writer's functions that need no window: the texts it shows and logs. The first
// argument picks the class (see CMakeLists.txt).
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MainUnit.h"

// --- texts ------------------------------------------------------------------------------------

class TextTest : public QObject {
  Q_OBJECT

 private slots:
  void cardItemText_data() {
    QTest::addColumn<uint32_t>("id");
    QTest::addColumn<QString>("item");
    QTest::newRow("four digits") << 0x1234u << "Card[1234]";
    QTest::newRow("five digits") << 0x12345u << "Card[12345]";
    QTest::newRow("padded") << 0xABu << "Card[00AB]";
  }
  void cardItemText() {
    QFETCH(uint32_t, id);
    QFETCH(QString, item);
    QCOMPARE(CardListItem(QStringLiteral("Card"), id), item);
  }

  void hexConversion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("7FFF") << "7FFF" << true << 0x7FFF;
    QTest::newRow("7fff") << "7fff" << true << 0x7FFF;
    QTest::newRow("0007FFF") << "0007FFF" << true << 0x7FFF;
    QTest::newRow("8000") << "8000" << true << 0x8000;
    QTest::newRow("10000") << "10000" << true << 0x10000;
    QTest::newRow("FFFF0000 is negative") << "FFFF0000" << true << int(0xFFFF0000u);
    QTest::newRow("eight digits after zeros") << "000000001FFFFFFF" << true << 0x1FFFFFFF;
    QTest::newRow("nine digits") << "123456789" << false << 0;
    QTest::newRow("own dollar") << "$10" << false << 0;
    QTest::newRow("minus") << "-1" << false << 0;
    QTest::newRow("plus") << "+1" << false << 0;
    QTest::newRow("leading blank") << " 1" << false << 0;
    QTest::newRow("trailing blank") << "1 " << false << 0;
    QTest::newRow("own prefix") << "0x10" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
  }
  void hexConversion() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    int32_t converted = 0;
    QString error;
    QCOMPARE(HexTextToInt(text, converted, &error), ok);
    if (ok) {
      QCOMPARE(converted, value);
    } else {
      QVERIFY2(error.contains(u'$' + text), qPrintable(error));
    }
  }

  void relativeNames_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("logged");
    // The current directory is <temp>/Wörk. File names are compared as the file system
    // compares them: on Linux a folder whose name differs in case is another folder.
    QTest::newRow("inside") << "@/a.bin" << "a.bin";
    QTest::newRow("below") << "@/sub/b.bin" << "sub/b.bin";
    QTest::newRow("other case of a-z") << "^/c.bin" << "^/c.bin";
    QTest::newRow("other case of the last folder") << "^^/c.bin" << "^^/c.bin";
    QTest::newRow("other case beyond a-z") << "@@/d.bin" << "@@/d.bin";
    QTest::newRow("sibling with the same start") << "@x/e.bin" << "@x/e.bin";
    QTest::newRow("elsewhere") << "/elsewhere/f.bin" << "/elsewhere/f.bin";
  }
  void relativeNames() {
    QFETCH(QString, file);
    QFETCH(QString, logged);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString startDir = QDir::currentPath();
    QVERIFY(QDir(work.path()).mkdir(QStringLiteral("W\u00f6rk")));
    QVERIFY(QDir::setCurrent(work.filePath(QStringLiteral("W\u00f6rk"))));
    const QString cwd = QDir::currentPath();
    QString folded = cwd;  // a-z upper-cased, the ö left alone
    for (QChar& c : folded)
      if (c >= u'a' && c <= u'z') c = c.toUpper();
    QString upperAll = cwd.toUpper();  // the Ö too: no longer the same directory
    // Only the last folder in other case (/tmp/cwd against /tmp/CWD).
    const QString lastFolded = cwd.left(cwd.lastIndexOf(u'/') + 1) + QStringLiteral("W\u00f6RK");
    const auto expand = [&](QString s) {
      return s.replace("@@", upperAll)
          .replace("^^", lastFolded)
          .replace("^", folded)
          .replace("@", cwd);
    };
    const QString relative = RelativeToCurrentDir(expand(file));
    QDir::setCurrent(startDir);
    QCOMPARE(relative, expand(logged));
  }

  void upperHalfKeptTexts_data() {
    QTest::addColumn<std::vector<uint32_t>>("missing");
    QTest::addColumn<QString>("lost");
    QTest::newRow("one byte") << std::vector<uint32_t>{0x1234, 0x8000} << "1 byte of it (flash "
                                                                          "address 0x8000)";
    QTest::newRow("a run") << std::vector<uint32_t>{0xFFFD, 0xFFFE, 0xFFFF}
                           << "3 bytes of it (flash addresses 0xFFFD-0xFFFF)";
    QTest::newRow("runs and single bytes")
        << std::vector<uint32_t>{0x0010, 0x8001, 0x8002, 0x9000, 0xA000, 0xA001}
        << "5 bytes of it (flash addresses 0x8001-0x8002, 0x9000 and 0xA000-0xA001)";
  }
  void upperHalfKeptTexts() {
    QFETCH(std::vector<uint32_t>, missing);
    QFETCH(QString, lost);
    QCOMPARE(UpperHalfKeptText(missing),
             "Only this window still holds the card's upper half: closing it before the card "
             "has been saved again loses " + lost + ".");
  }

  void incompleteFlashTexts_data() {
    QTest::addColumn<uint32_t>("notTaken");
    QTest::addColumn<uint32_t>("unreadable");
    QTest::addColumn<uint32_t>("first");
    QTest::addColumn<uint32_t>("last");
    QTest::addColumn<QString>("text");
    QTest::newRow("one byte") << 1u << 0u << 0xABu << 0xABu
                              << "The card's flash may be incomplete: 1 byte did not read back "
                                 "as written (flash address 0x00AB).";
    QTest::newRow("a range") << 32590u << 0u << 0x8000u << 0xFFCDu
                             << "The card's flash may be incomplete: 32590 bytes did not read "
                                "back as written (flash addresses 0x8000-0xFFCD).";
    QTest::newRow("unreadable too") << 2u << 65534u << 0u << 0xFFFFu
                                    << "The card's flash may be incomplete: 2 bytes did not read "
                                       "back as written and 65534 bytes could not be read back "
                                       "(flash addresses 0x0000-0xFFFF).";
    QTest::newRow("nothing found") << 0u << 0u << 0u << 0u
                                   << "The card's flash may be incomplete, though it read back "
                                      "as written.";
  }
  void incompleteFlashTexts() {
    QFETCH(uint32_t, notTaken);
    QFETCH(uint32_t, unreadable);
    QFETCH(uint32_t, first);
    QFETCH(uint32_t, last);
    QFETCH(QString, text);
    TFlashWriteReport report;
    report.bErased = true;
    report.NotTaken = notTaken;
    report.Unreadable = unreadable;
    report.FirstAddress = first;
    report.LastAddress = last;
    QCOMPARE(IncompleteFlashText(report), text);
  }
};

int main(int argc, char** argv) {
  // The first argument picks the class; the rest are Qt Test's.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s texts [Qt Test options]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  int count = int(args.size());
  QCoreApplication app(count, args.data());

  std::unique_ptr<QObject> test;
  if (which == "texts") test = std::make_unique<TextTest>();
  else {
    std::fprintf(stderr, "unknown class %s\n", which.c_str());
    return 2;
  }
  return QTest::qExec(test.get(), count, args.data());
}

#include "functions_test.moc"
