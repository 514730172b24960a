// The flash writer's window on simulated cards, driven as the user would (offscreen).
// The first argument names the scenario and its machine (see CMakeLists.txt); the library
// discovers the machine once per process, so each scenario runs in its own process.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "FlashTrace.h"
#include "TarnokImports.h"
#include "WindowTestSupport.h"
#include "kestrin-sim/requests.h"

using namespace file_test;
using namespace window_test;

namespace {

const QString kNames[] = {QStringLiteral("Sorrel-K AI16-8A"), QStringLiteral("Sorrel-K AIO16-16F"),
                          QStringLiteral("Sorrel-T AIO16-8D Z\u00e4hler")};
const QString kStartLog = Crlf({texts::LoadingFromCard, texts::LoadedFromCard});

TFlashBuf Filled(uint8_t byte) {
  TFlashBuf buf;
  buf.fill(byte);
  return buf;
}

// Clicks the button of that text in the message box that is about to open, once it is open;
// `seen` receives the box's text and its buttons' texts. The watch ends with `owner`.
void AnswerMessageBox(QObject* owner, const QString& button, QStringList& seen) {
  auto* poll = new QTimer(owner);
  QObject::connect(poll, &QTimer::timeout, [poll, button, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    poll->stop();
    seen << box->text();
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      const QString text = b->text().remove(u'&');
      seen << text;
      if (text == button) chosen = b;
    }
    if (chosen != nullptr) chosen->click();
  });
  poll->start(10);
}

bool TraceHasCard(size_t card) {
  for (const auto& access : flash_test::Accesses())
    if (access.card == card) return true;
  return false;
}

}  // namespace

// --- three cards, names in the registry ----------------------------------------------------

class ThreeCardWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestForm> form;
  std::unique_ptr<QTemporaryDir> work;
  QString startDir;

  std::vector<uint8_t> flashOf(size_t card) const { return Pattern(uint32_t(card) + 1); }
  // Card 0's flash with byte `failing` of the upper half at 0x00 (it does not read as erased),
  // saved with erasing enabled while that byte's data write fails on every attempt (after the
  // save and the erase words come the bytes above it): the window keeps the upper half. The
  // image the save meant to write.
  std::vector<uint8_t> saveWithAnUpperHalfByteFailing(uint32_t failing) {
    auto flash = flashOf(0);
    flash[failing] = 0x00;
    ksim::WriteFlashContents(0, 0, flash);
    form->EnableEraseButton->click();
    ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE,
                          .times = FlashAccessAttempts,
                          .after = FlashAreaSize + 2 + 2 * (0xFFFF - failing)});
    form->SaveCardButton->click();
    return flash;
  }

 private slots:
  void initTestCase() {
    QCOMPARE(BRD_GetHighestBoardIndex(), 2u);
    startDir = QDir::currentPath();
  }

  void init() {
    ksim::ClearFaults();
    for (size_t card = 0; card < 3; ++card) ksim::WriteFlashContents(card, 0, flashOf(card));
    ksim::ClearTrace();
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    QVERIFY(QDir::setCurrent(work->path()));
    form = std::make_unique<TestForm>();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  }

  void cleanup() {
    form.reset();
    QDir::setCurrent(startDir);
    work.reset();
    ksim::ClearFaults();
  }

  void windowLayout() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Tarnok Flash Writer"));
    QCOMPARE(form->size(), QSize(784, 404));
    QCOMPARE(form->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(form->font().pixelSize(), 11);
    QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));

    struct Control {
      QWidget* widget;
      QWidget* parent;
      QRect geometry;
    };
    const Control controls[] = {
        {form->LogMemo, form.get(), {567, 40, 217, 364}},
        {form->Panel2, form.get(), {0, 0, 784, 40}},
        {form->CardCombo, form->Panel2, {8, 13, 769, 21}},
        {form->ControlPanel, form.get(), {0, 40, 233, 364}},
        {form->RegisterGroup, form->ControlPanel, {8, 0, 225, 121}},
        {form->Label1, form->RegisterGroup, {8, 16, 48, 21}},
        {form->OffsetEdit, form->RegisterGroup, {64, 16, 96, 21}},
        {form->Label2, form->RegisterGroup, {8, 48, 48, 21}},
        {form->DataEdit, form->RegisterGroup, {64, 48, 96, 21}},
        {form->ReadButton, form->RegisterGroup, {8, 80, 72, 24}},
        {form->WriteButton, form->RegisterGroup, {88, 80, 72, 24}},
        {form->SaveLoadGroup, form->ControlPanel, {8, 127, 225, 208}},
        {form->LoadFileButton, form->SaveLoadGroup, {8, 18, 210, 24}},
        {form->SaveFileButton, form->SaveLoadGroup, {8, 48, 210, 24}},
        {form->LoadCardButton, form->SaveLoadGroup, {8, 78, 210, 24}},
        {form->SaveCardButton, form->SaveLoadGroup, {8, 108, 210, 24}},
        {form->EnableEraseButton, form->SaveLoadGroup, {8, 138, 210, 24}},
        {form->UnsavedLabel, form->SaveLoadGroup, {2, 174, 221, 32}},
        {form->Memo1, form.get(), {248, 40, 313, 257}},
    };
    for (const Control& c : controls) {
      QVERIFY2(c.widget->parentWidget() == c.parent, qPrintable(c.widget->objectName()));
      QVERIFY2(c.widget->geometry() == c.geometry, qPrintable(c.widget->objectName()));
    }

    // Aligned and anchored controls follow the window's size; Memo1 stays where it is.
    form->resize(900, 500);
    QCOMPARE(form->LogMemo->geometry(), QRect(683, 40, 217, 460));
    QCOMPARE(form->ControlPanel->geometry(), QRect(0, 40, 233, 460));
    QCOMPARE(form->CardCombo->geometry(), QRect(8, 13, 885, 21));
    QCOMPARE(form->Memo1->geometry(), QRect(248, 40, 313, 257));

    QCOMPARE(form->RegisterGroup->title(), QStringLiteral("Memory Buffer (Hex)"));
    QCOMPARE(form->SaveLoadGroup->title(), QStringLiteral("Save/Load Buffer"));
    QCOMPARE(form->Label1->text(), QStringLiteral("&Offset:"));
    QCOMPARE(form->Label2->text(), QStringLiteral("&Data:"));
    for (QLabel* label : {form->Label1, form->Label2})
      QCOMPARE(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(form->OffsetEdit->text(), QStringLiteral("0"));
    QCOMPARE(form->DataEdit->text(), QStringLiteral("FF"));
    QCOMPARE(form->ReadButton->text(), QStringLiteral("Read"));
    QCOMPARE(form->WriteButton->text(), QStringLiteral("Write"));
    QCOMPARE(form->LoadFileButton->text(), QStringLiteral("Load Buffer From &File..."));
    QCOMPARE(form->SaveFileButton->text(), QStringLiteral("Save Buffer To File..."));
    QCOMPARE(form->LoadCardButton->text(), QStringLiteral("Load Buffer From &Card's Flash"));
    QCOMPARE(form->SaveCardButton->text(), QStringLiteral("Save Buffer To Card"));
    QCOMPARE(form->EnableEraseButton->text(), QStringLiteral("Enable Erase to Save"));
    QVERIFY(!form->SaveCardButton->isEnabled());
    for (QPushButton* b : {form->ReadButton, form->WriteButton, form->LoadFileButton,
                           form->SaveFileButton, form->LoadCardButton, form->EnableEraseButton})
      QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
    QCOMPARE(form->UnsavedLabel->text(), QString());
    QCOMPARE(form->UnsavedLabel->alignment(), Qt::AlignCenter);
    QVERIFY(form->UnsavedLabel->wordWrap());
    QVERIFY(!form->CardCombo->isEditable());

    QVERIFY(!form->LogMemo->isReadOnly());
    QCOMPARE(form->LogMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QVERIFY(form->Memo1->isReadOnly());
    QCOMPARE(form->Memo1->toPlainText().split(u'\n'),
             QStringList({"Memo1", "This utility copies the Sorrel-K or Sorrel-T ",
                          "Families' Flash nonvolatile storage memory to or from the utilities ",
                          "memory buffer.  The buffer can also be loaded from or saved to a ",
                          "file on disk.", "",
                          "Although the program allows simple edits of the memory buffer we ",
                          "recommend using a 3rd party hex-editor (for editing binary-format ",
                          "files) to edit the file on disk."}));
  }

  void tabOrderAndAccelerators() {
    QStringList order;
    QWidget* w = form->LogMemo;
    do {
      if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(form.get()))
        order << w->objectName();
      w = w->nextInFocusChain();
    } while (w != form->LogMemo);
    QCOMPARE(order, QStringList({"LogMemo", "CardCombo", "OffsetEdit", "DataEdit", "ReadButton",
                                 "WriteButton", "LoadFileButton", "SaveFileButton",
                                 "LoadCardButton", "EnableEraseButton", "Memo1"}));

    QCOMPARE(form->Label1->buddy(), form->OffsetEdit);
    QCOMPARE(form->Label2->buddy(), form->DataEdit);
    QCOMPARE(form->LoadFileButton->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F));
    QCOMPARE(form->LoadCardButton->shortcut(), QKeySequence(Qt::ALT | Qt::Key_C));

    // The label's letter moves the focus to its edit.
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_O, Qt::AltModifier);
    QTRY_COMPARE(QApplication::focusWidget(), form->OffsetEdit);
    QTest::keyClick(form.get(), Qt::Key_D, Qt::AltModifier);
    QTRY_COMPARE(QApplication::focusWidget(), form->DataEdit);
  }

  // The keyboard reaches every control: Tab and Shift+Tab move the focus along the tab order
  // from each of them, the memos included, and type no tab character into a memo.
  void tabAndShiftTabMoveTheFocusFromEveryControl() {
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTRY_COMPARE(QApplication::focusWidget(), form->LogMemo);
    const QString help = form->Memo1->toPlainText();
    for (const bool saveEnabled : {false, true}) {
      if (saveEnabled) form->EnableEraseButton->click();
      QList<QWidget*> order = {form->LogMemo,      form->CardCombo,      form->OffsetEdit,
                               form->DataEdit,     form->ReadButton,     form->WriteButton,
                               form->LoadFileButton, form->SaveFileButton, form->LoadCardButton};
      if (saveEnabled) order << form->SaveCardButton;  // a disabled button is passed over
      order << form->EnableEraseButton << form->Memo1;
      const qsizetype n = order.size();
      for (qsizetype k = 0; k < n; ++k) {
        QWidget* from = order[k];
        for (const bool forward : {true, false}) {
          QWidget* to = order[(k + (forward ? 1 : n - 1)) % n];
          const QString what = from->objectName() + (forward ? " Tab" : " Shift+Tab");
          from->setFocus(Qt::OtherFocusReason);
          QTRY_COMPARE(QApplication::focusWidget(), from);
          if (forward) QTest::keyClick(from, Qt::Key_Tab);
          else QTest::keyClick(from, Qt::Key_Backtab, Qt::ShiftModifier);
          QVERIFY2(QApplication::focusWidget() == to,
                   qPrintable(what + " went to " + (QApplication::focusWidget()
                                                        ? QApplication::focusWidget()->objectName()
                                                        : QStringLiteral("nothing"))));
        }
      }
    }
    QCOMPARE(form->LogMemo->toPlainText(), QString(form->card(0).Log).replace("\r\n", "\n"));
    QCOMPARE(form->Memo1->toPlainText(), help);
    QVERIFY(!form->LogMemo->isReadOnly());
    QVERIFY(form->Memo1->isReadOnly());
  }

  void fileDialogs() {
    struct Expected {
      QFileDialog* dialog;
      QString title;
      QFileDialog::AcceptMode accept;
      QFileDialog::FileMode mode;
    };
    for (const Expected& e :
         {Expected{form->OpenEm, QStringLiteral("Open Flash Binary\u2026"), QFileDialog::AcceptOpen,
                   QFileDialog::ExistingFile},
          Expected{form->SaveEm, QStringLiteral("Save Flash Binary\u2026"), QFileDialog::AcceptSave,
                   QFileDialog::AnyFile}}) {
      QCOMPARE(e.dialog->windowTitle(), e.title);
      QCOMPARE(e.dialog->parentWidget(), form.get());
      QCOMPARE(e.dialog->acceptMode(), e.accept);
      QCOMPARE(e.dialog->fileMode(), e.mode);
      QCOMPARE(e.dialog->defaultSuffix(), QStringLiteral("bin"));
      QVERIFY(e.dialog->testOption(QFileDialog::HideNameFilterDetails));
      QVERIFY(!e.dialog->testOption(QFileDialog::DontConfirmOverwrite));
      QVERIFY(!e.dialog->testOption(QFileDialog::ReadOnly));
      // Shown without their patterns, the filters read as the window's texts.
      QStringList shown;
      for (const QString& filter : e.dialog->nameFilters())
        shown << filter.left(filter.lastIndexOf(u'(')).trimmed();
      QCOMPARE(shown, QStringList({"Binary Raw Files(*.bin)", "All Files(*.*)"}));
      QCOMPARE(e.dialog->nameFilters().last(), QStringLiteral("All Files(*.*) (*)"));
    }

    // The save dialog refuses a read-only file and a missing folder.
    const QString readOnly = work->filePath("locked.bin");
    QVERIFY(WriteAll(readOnly, QByteArray(16, 'x')));
    QVERIFY(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ReadUser));
    QVERIFY(!SaveTargetRefusal(readOnly).isEmpty());
    QVERIFY(!SaveTargetRefusal(work->filePath("missing/new.bin")).isEmpty());
    QVERIFY(SaveTargetRefusal(work->filePath("new.bin")).isEmpty());
  }

  void startUpListsTheCardsAndReadsCardZero() {
    QStringList items;
    for (int i = 0; i < form->CardCombo->count(); ++i) items << form->CardCombo->itemText(i);
    QCOMPARE(items, QStringList({kNames[0] + "[8258]", kNames[1] + "[C0E8]", kNames[2] + "[CE50]"}));
    QCOMPARE(form->CardCombo->currentIndex(), 0);
    QCOMPARE(form->card(0).DeviceID, uint16_t(0x8258));
    QCOMPARE(form->card(2).DeviceID, uint16_t(0xCE50));

    QCOMPARE(form->card(0).Log, kStartLog);
    QCOMPARE(form->LogMemo->toPlainText(), QString(kStartLog).replace("\r\n", "\n"));
    QCOMPARE(form->LogMemo->textCursor().position(),
             form->LogMemo->document()->characterCount() - 1);
    QVERIFY(form->card(0).bCachedFlash);
    QVERIFY(!form->card(0).bUnsaved);
    QVERIFY(form->card(0).FlashCache == AreaOf(flashOf(0)));
    for (int i : {1, 2}) {
      QVERIFY(!form->card(i).bCachedFlash);
      QVERIFY(form->card(i).Log.isEmpty());
      QVERIFY(!TraceHasCard(size_t(i)));
    }
  }

  void selectingACardReadsItOnceAndKeepsItsOwnState() {
    SelectCard(*form, 1);
    QCOMPARE(form->card(1).Log, kStartLog);
    QVERIFY(form->card(1).FlashCache == AreaOf(flashOf(1)));
    QCOMPARE(form->card(0).Log, kStartLog);

    Type(form->OffsetEdit, "20");
    Type(form->DataEdit, "7");
    form->WriteButton->click();
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);

    ksim::ClearTrace();
    SelectCard(*form, 0);
    QVERIFY(!TraceHasCard(0));
    QCOMPARE(form->LogMemo->toPlainText(), QString(kStartLog).replace("\r\n", "\n"));
    QCOMPARE(form->UnsavedLabel->text(), QString());
    // The offset and data texts belong to the window, not to the card.
    QCOMPARE(form->OffsetEdit->text(), QStringLiteral("20"));
    QCOMPARE(form->DataEdit->text(), QStringLiteral("07"));

    SelectCard(*form, 1);
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);
    QCOMPARE(form->card(1).FlashCache[0x20], uint8_t(0x07));
    QVERIFY(!TraceHasCard(1));
  }

  void offsetTextEnablesReadAndWrite_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("7FFF") << "7FFF" << true;
    QTest::newRow("7fff") << "7fff" << true;
    QTest::newRow("0007FFF") << "0007FFF" << true;
    QTest::newRow("0") << "0" << true;
    QTest::newRow("8000") << "8000" << false;
    QTest::newRow("10000") << "10000" << false;
    QTest::newRow("FFFF0000") << "FFFF0000" << false;
    QTest::newRow("own dollar") << "$10" << false;
    QTest::newRow("minus") << "-1" << false;
    QTest::newRow("leading blank") << " 1" << false;
    QTest::newRow("empty") << "" << false;
  }
  void offsetTextEnablesReadAndWrite() {
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    Type(form->OffsetEdit, "1");  // enabled before
    Type(form->OffsetEdit, text);
    QCOMPARE(form->OffsetEdit->text(), text);
    QCOMPARE(form->ReadButton->isEnabled(), enabled);
    QCOMPARE(form->WriteButton->isEnabled(), enabled);
  }

  void writeStoresTheLowByteAndReadShowsIt() {
    Type(form->OffsetEdit, "1a");
    Type(form->DataEdit, "1FF");
    form->WriteButton->click();
    QCOMPARE(form->DataEdit->text(), QStringLiteral("FF"));
    QCOMPARE(form->card(0).FlashCache[0x1A], uint8_t(0xFF));
    QVERIFY(form->card(0).bUnsaved);
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);

    Type(form->DataEdit, "");
    form->ReadButton->click();
    QCOMPARE(form->DataEdit->text(), QStringLiteral("FF"));
    Type(form->OffsetEdit, "7FFF");
    form->ReadButton->click();
    QCOMPARE(form->DataEdit->text(),
             QStringLiteral("%1").arg(flashOf(0)[0x7FFF], 2, 16, QChar(u'0')).toUpper());
    QVERIFY(form->errors.isEmpty());
  }

  void badDataTextChangesNothing() {
    const TFlashBuf before = form->card(0).FlashCache;
    Type(form->OffsetEdit, "10");
    Type(form->DataEdit, "G1");
    form->WriteButton->click();
    QCOMPARE(form->errors.size(), 1);
    QVERIFY2(form->errors[0].contains("$G1"), qPrintable(form->errors[0]));
    QCOMPARE(form->DataEdit->text(), QStringLiteral("G1"));
    QVERIFY(form->card(0).FlashCache == before);
    QVERIFY(!form->card(0).bUnsaved);
    QCOMPARE(form->UnsavedLabel->text(), QString());
  }

  void savedFileLoadsBack() {
    QVERIFY(QDir(work->path()).mkdir("images"));
    form->saveAnswers << work->filePath("images/card0.bin");
    form->SaveFileButton->click();
    QVERIFY(form->errors.isEmpty());
    const QByteArray saved = ReadAll(work->filePath("images/card0.bin"));
    QCOMPARE(saved.size(), 32768);
    QCOMPARE(saved, Bytes(AreaOf(flashOf(0))));
    QVERIFY(form->card(0).Log.endsWith("Saved flash to images/card0.bin.\r\n"));
    QVERIFY2(!form->card(0).bUnsaved, "a save to a file leaves the unsaved state");
    // Only the temporary file's rename put it there: nothing else is left in the folder.
    QCOMPARE(QDir(work->filePath("images")).entryList(QDir::Files), QStringList{"card0.bin"});

    Type(form->OffsetEdit, "0");
    Type(form->DataEdit, QString::number(flashOf(0)[0] ^ 0xFF, 16));
    form->WriteButton->click();
    form->openAnswers << work->filePath("images/card0.bin");
    form->LoadFileButton->click();
    QVERIFY(form->errors.isEmpty());
    QCOMPARE(Bytes(form->card(0).FlashCache), saved);
    QVERIFY(form->card(0).bUnsaved);
    QVERIFY(form->card(0).bCachedFlash);
    QVERIFY(form->card(0).Log.endsWith("Loaded flash from images/card0.bin.\r\n"));

    // Cancelled dialogs change nothing.
    const QString log = form->card(0).Log;
    form->LoadFileButton->click();
    form->SaveFileButton->click();
    QCOMPARE(form->card(0).Log, log);
    QVERIFY(form->errors.isEmpty());
  }

  void imageFilesOfOtherLengths() {
    const TFlashBuf before = form->card(0).FlashCache;
    const QString log = form->card(0).Log;

    // Too short: the platform's stream error, and nothing changes.
    QVERIFY(WriteAll("short.bin", QByteArray(32767, '\x11')));
    form->openAnswers << work->filePath("short.bin");
    form->LoadFileButton->click();
    QCOMPARE(form->errors, QStringList{"Stream read error"});
    QVERIFY(form->card(0).FlashCache == before);
    QCOMPARE(form->card(0).Log, log);
    QVERIFY(!form->card(0).bUnsaved);

    // Missing: an open error naming the file.
    form->errors.clear();
    form->openAnswers << work->filePath("missing.bin");
    form->LoadFileButton->click();
    QCOMPARE(form->errors.size(), 1);
    QVERIFY2(form->errors[0].contains("missing.bin"), qPrintable(form->errors[0]));
    QVERIFY(form->card(0).FlashCache == before);

    // Too long: its first 32768 bytes.
    form->errors.clear();
    QByteArray longer(40000, '\x22');
    longer[0] = '\x01';
    longer[32767] = '\x02';
    QVERIFY(WriteAll("long.bin", longer));
    form->openAnswers << work->filePath("long.bin");
    form->LoadFileButton->click();
    QVERIFY(form->errors.isEmpty());
    QCOMPARE(Bytes(form->card(0).FlashCache), longer.left(32768));
    QVERIFY(form->card(0).Log.endsWith("Loaded flash from long.bin.\r\n"));
  }

  // A save that fails must not leave a half-written image in place of the good one.
  void failedSaveKeepsTheImageThatWasThere() {
    const QByteArray good(32768, '\x5A');
    QVERIFY(WriteAll("good.bin", good));
    const QString log = form->card(0).Log;

    // Files may not grow beyond 1000 bytes for a moment: the write fails part-way.
    form->saveAnswers << work->filePath("good.bin");
    WithSmallFileSizeLimit([&] { form->SaveFileButton->click(); });

    QCOMPARE(form->errors, QStringList{"Stream write error"});
    QCOMPARE(ReadAll("good.bin"), good);
    QCOMPARE(QDir(work->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"good.bin"});
    QCOMPARE(form->card(0).Log, log);

    // A read-only image is refused and stays as it is.
    form->errors.clear();
    QVERIFY(QFile::setPermissions("good.bin", QFileDevice::ReadOwner | QFileDevice::ReadUser));
    form->saveAnswers << work->filePath("good.bin");
    form->SaveFileButton->click();
    QCOMPARE(form->errors.size(), 1);
    QVERIFY2(form->errors[0].startsWith("Cannot create file"), qPrintable(form->errors[0]));
    QCOMPARE(ReadAll("good.bin"), good);
    QCOMPARE(form->card(0).Log, log);
  }

  // A technician's own image in a shared folder where they may not create files: the save
  // writes the file in place (created or truncated), and a failed write still says so.
  void saveOverAWritableFileInALockedFolder() {
    const QString log = form->card(0).Log;
    const QByteArray image = Bytes(form->card(0).FlashCache);
    QVERIFY(QDir(work->path()).mkdir("shared"));
    const QString shared = work->filePath("shared");
    const QString mine = work->filePath("shared/mine.bin");
    QVERIFY(WriteAll(mine, QByteArray(40000, '\x33')));
    // The folder may be passed through but not written; the file is the ordinary user's.
    const auto passable = QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                          QFileDevice::ReadOther | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(work->path(), QFile::permissions(work->path()) | passable));
    if (geteuid() == 0)
      QCOMPARE(chown(QFile::encodeName(mine).constData(), OrdinaryUser::kNobody,
                     OrdinaryUser::kNobody), 0);
    const auto lockedFolder = QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                              QFileDevice::ReadOther | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(shared, lockedFolder));
    {
      OrdinaryUser user;
      if (!user.active()) {
        QFile::setPermissions(shared, lockedFolder | QFileDevice::WriteOwner);
        QSKIP("cannot act as an ordinary user here");
      }
      form->saveAnswers << mine;
      form->SaveFileButton->click();
      QCOMPARE(form->errors, QStringList());
      QCOMPARE(ReadAll(mine), image);  // truncated to the image
      QCOMPARE(form->card(0).Log, log + Crlf({"Saved flash to shared/mine.bin."}));

      // A new file cannot be made there: the error box says so, and nothing is logged.
      form->saveAnswers << work->filePath("shared/new.bin");
      form->SaveFileButton->click();
      QCOMPARE(form->errors.size(), 1);
      QVERIFY2(form->errors[0].startsWith("Cannot create file"), qPrintable(form->errors[0]));

      // A write in place that fails part-way reaches the error box too.
      form->errors.clear();
      form->saveAnswers << mine;
      WithSmallFileSizeLimit([&] { form->SaveFileButton->click(); });
      QCOMPARE(form->errors, QStringList{"Stream write error"});
      QCOMPARE(form->card(0).Log, log + Crlf({"Saved flash to shared/mine.bin."}));
    }
    QCOMPARE(QDir(shared).entryList(QDir::Files | QDir::Hidden), QStringList{"mine.bin"});
    QVERIFY(QFile::setPermissions(shared, lockedFolder | QFileDevice::WriteOwner));
  }

  // A shared sticky folder (as /tmp): the user may write another user's image there and make
  // new files, but not rename over that image. The save writes the image in place and leaves
  // no temporary file behind.
  void saveOverAnotherUsersFileInAStickyFolder() {
    const QByteArray image = Bytes(form->card(0).FlashCache);
    const QString sticky = work->filePath("sticky");
    QVERIFY(QDir(work->path()).mkdir("sticky"));
    QVERIFY(QFile::setPermissions(work->path(), QFile::permissions(work->path()) |
                                                    QFileDevice::ExeGroup | QFileDevice::ExeOther));
    QCOMPARE(chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    const QString theirs = work->filePath("sticky/theirs.bin");
    QVERIFY(WriteAll(theirs, QByteArray(40000, '\x44')));
    QCOMPARE(chmod(QFile::encodeName(theirs).constData(), 0666), 0);
    OrdinaryUser user;
    if (!user.active() || QFileInfo(theirs).ownerId() == geteuid())
      QSKIP("needs the folder and the file to belong to another user");
    form->saveAnswers << theirs;
    form->SaveFileButton->click();
    QCOMPARE(form->errors, QStringList());
    QCOMPARE(ReadAll(theirs), image);
    QVERIFY(form->card(0).Log.endsWith("Saved flash to sticky/theirs.bin.\r\n"));
    QCOMPARE(QDir(sticky).entryList(QDir::Files | QDir::Hidden), QStringList{"theirs.bin"});
  }

  void enableEraseThenSaveToCard() {
    Type(form->OffsetEdit, "4321");
    Type(form->DataEdit, "A5");
    form->WriteButton->click();
    const TFlashBuf image = form->card(0).FlashCache;

    form->EnableEraseButton->click();
    QVERIFY(form->SaveCardButton->isEnabled());
    QVERIFY(form->card(0).bEraseEnabled);
    QVERIFY(form->card(0).Log.endsWith(
        "Enabled card flash erase. You can now save to card flash.\r\n"));
    // The enabling belongs to the card.
    SelectCard(*form, 1);
    QVERIFY(!form->SaveCardButton->isEnabled());
    SelectCard(*form, 0);
    QVERIFY(form->SaveCardButton->isEnabled());

    form->SaveCardButton->click();
    QVERIFY(form->card(0).Log.endsWith(Crlf({texts::SavingToCard, texts::SavedToCard})));
    const auto flash = ksim::FlashContents(0);
    QVERIFY(AreaOf(flash) == image);
    QVERIFY(AreaOf(flash, PreservedBase) == AreaOf(flashOf(0), PreservedBase));
    QVERIFY(!form->SaveCardButton->isEnabled());
    QVERIFY(!form->card(0).bEraseEnabled);
    QVERIFY(!form->card(0).bUnsaved);
    QCOMPARE(form->UnsavedLabel->text(), QString());

    // The next save needs a new enabling: unarmed, the card is not touched.
    ksim::ClearTrace();
    form->SaveCardButtonClick();
    QVERIFY(form->card(0).Log.endsWith(
        Crlf({texts::SavingToCard, "Could not save flash to card. Error 5: Access is denied."})));
    QVERIFY(!TraceHasCard(0));
  }

  // A card that stops answering is no longer "loaded" as 0x55 bytes.
  void failedCardReadIsReported() {
    Type(form->DataEdit, "12");
    form->WriteButton->click();  // card 0 has unsaved changes
    ksim::FailRequest(1, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});
    SelectCard(*form, 1);
    QCOMPARE(form->card(1).Log,
             Crlf({texts::LoadingFromCard, "Could not load flash from card. Error 31: A device "
                                           "attached to the system is not functioning."}));
    QVERIFY(!form->card(1).bCachedFlash);
    QVERIFY(form->card(1).FlashCache == Filled(0));
    QCOMPARE(form->UnsavedLabel->text(), QString());  // card 1's state, not card 0's

    // Not cached yet: selecting it again reads it.
    SelectCard(*form, 0);
    SelectCard(*form, 1);
    QVERIFY(form->card(1).bCachedFlash);
    QVERIFY(form->card(1).FlashCache == AreaOf(flashOf(1)));
    QVERIFY(form->card(1).Log.endsWith(kStartLog));
  }

  // A byte that keeps failing after the erase: the write goes on to the end, and the log says
  // plainly what the card may lack and that the buffer still holds the image, which the
  // technician saves to a file and writes again.
  void failedWriteAfterTheEraseKeepsTheImageInTheBuffer() {
    const TFlashBuf image = form->card(0).FlashCache;
    uint32_t failing = 0x1234;  // a byte that does not read as erased
    while (image[failing] == 0xFF) ++failing;
    QVERIFY(!form->card(0).bUnsaved);
    form->EnableEraseButton->click();
    // Its data write, on every attempt: after the save, the erase words, the upper half and
    // the bytes above it.
    ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE,
                          .times = FlashAccessAttempts,
                          .after = 3 * FlashAreaSize + 2 + 2 * (FlashAreaSize - 1 - failing)});
    form->SaveCardButton->click();
    QCOMPARE(form->card(0).Log.split("\r\n"),
             QString(kStartLog + Crlf({texts::EraseEnabled, texts::SavingToCard,
                               "Could not save flash to card. Error 31: A device attached to "
                               "the system is not functioning.",
                               QStringLiteral("The card's flash may be incomplete: 1 byte did "
                                              "not read back as written (flash address 0x%1).")
                                   .arg(QString::number(failing, 16).toUpper()),
                               "The buffer still holds the intended image: save it to a file, "
                               "then enable the erase and save it to the card again."}))
                 .split("\r\n"));
    QVERIFY(form->card(0).FlashCache == image);
    QVERIFY(form->card(0).bUnsaved);
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);
    QVERIFY(!form->SaveCardButton->isEnabled());
    // Everything but the failing byte reached the card, the upper half included.
    auto expected = flashOf(0);
    expected[failing] = 0xFF;
    QVERIFY(ksim::FlashContents(0) == expected);

    form->saveAnswers << work->filePath("rescue.bin");
    form->SaveFileButton->click();
    QCOMPARE(ReadAll("rescue.bin"), Bytes(image));
    form->EnableEraseButton->click();
    form->SaveCardButton->click();
    QVERIFY(form->card(0).Log.endsWith(Crlf({texts::SavingToCard, texts::SavedToCard})));
    QVERIFY(ksim::FlashContents(0) == flashOf(0));
    QCOMPARE(form->UnsavedLabel->text(), QString());
    QVERIFY(form->errors.isEmpty());
  }

  // A byte of the upper half that keeps failing: the log says exactly what closing the window
  // would lose, and the next save programs the kept copy, not the 0xFF the card now reads.
  void upperHalfByteThatKeptFailingIsWrittenByTheNextSave() {
    constexpr uint32_t kFailing = 0x9234;
    const auto flash = saveWithAnUpperHalfByteFailing(kFailing);
    QCOMPARE(form->card(0).Log.split("\r\n"),
             QString(kStartLog +
                     Crlf({texts::EraseEnabled, texts::SavingToCard,
                           "Could not save flash to card. Error 31: A device attached to the "
                           "system is not functioning.",
                           "The card's flash may be incomplete: 1 byte did not read back as "
                           "written (flash address 0x9234).",
                           texts::BufferKept,
                           "Only this window still holds the card's upper half: closing it "
                           "before the card has been saved again loses 1 byte of it (flash "
                           "address 0x9234)."}))
                 .split("\r\n"));
    QCOMPARE(ksim::FlashContents(0)[kFailing], uint8_t(0xFF));
    QVERIFY(form->card(0).UpperHalf.bKept);

    ksim::ClearFaults();
    form->EnableEraseButton->click();
    form->SaveCardButton->click();
    QVERIFY(form->card(0).Log.endsWith(Crlf({texts::SavingToCard, texts::SavedToCard})));
    QVERIFY(ksim::FlashContents(0) == flash);
    QVERIFY(!form->card(0).UpperHalf.bKept);
    QCOMPARE(form->UnsavedLabel->text(), QString());
  }

  // A byte of card 0's upper half kept failing, so only the window holds it: closing asks
  // first, naming the card and what it lacks, whichever card is shown, and does as answered.
  // The answers in turn on one window (shown again after each close), through the test's
  // answers and through the window's own box.
  void closingWithAKeptUpperHalfAsksFirst() {
    const auto flash = saveWithAnUpperHalfByteFailing(0x9234);
    QVERIFY(form->card(0).UpperHalf.bKept);
    ksim::ClearFaults();

    const auto question = [](const QString& lost) {
      return "Card 0, " + kNames[0] + "[8258]: Only this window still holds the card's upper "
             "half: closing it before the card has been saved again loses " + lost +
             ".\n\nSave the buffer to the card again, close anyway, or stay?";
    };
    const QString oneByte = question("1 byte of it (flash address 0x9234)");
    // A save again that fails leaves the card without any of its upper half.
    const QString wholeHalf = question("32768 bytes of it (flash addresses 0x8000-0xFFFF)");
    struct Step {
      const char* answer;  // "box: " + a button of the window's box, or the test's answer
      bool closed;
      QString asked;
    };
    const Step steps[] = {
        {"stay", false, oneByte},
        {"box: Stay", false, oneByte},
        {"close anyway", true, oneByte},
        {"box: Close Anyway", true, oneByte},
        {"save again, fails", false, oneByte},
        {"box: Save to Card Again", true, wholeHalf},
    };
    for (const Step& step : steps) {
      const QString answer = QString::fromLatin1(step.answer);
      SelectCard(*form, 1);
      ksim::ClearTrace();
      form->questions.clear();
      form->askTheBox = answer.startsWith("box: ");
      QStringList boxSeen;  // the box's text and buttons
      if (form->askTheBox) AnswerMessageBox(form.get(), answer.mid(5), boxSeen);
      if (answer == "stay") form->closeAnswers << TCloseAnswer::Stay;
      if (answer == "close anyway") form->closeAnswers << TCloseAnswer::CloseAnyway;
      if (answer == "save again, fails") {
        form->closeAnswers << TCloseAnswer::SaveAgain;
        ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE});
      }

      QVERIFY2(form->close() == step.closed, step.answer);
      QVERIFY2(form->isVisible() == !step.closed, step.answer);
      QCOMPARE(form->questions, QStringList{step.asked});
      if (form->askTheBox) {
        QCOMPARE(boxSeen.value(0), step.asked);
        QStringList buttons = boxSeen.mid(1);
        buttons.sort();
        QCOMPARE(buttons, QStringList({"Close Anyway", "Save to Card Again", "Stay"}));
      }
      const bool savedAgain = answer.contains("Save") || answer.startsWith("save");
      QVERIFY2(TraceHasCard(0) == savedAgain, step.answer);
      if (answer == "save again, fails") {
        // Left open on card 0's log, which says what the card lacks now.
        QCOMPARE(form->CardCombo->currentIndex(), 0);
        QCOMPARE(form->LogMemo->toPlainText(), QString(form->card(0).Log).replace("\r\n", "\n"));
        QVERIFY2(form->card(0).Log.endsWith(UpperHalfKeptText(form->card(0).Missing) + "\r\n"),
                 qPrintable(form->card(0).Log));
      }
      ksim::ClearFaults();
      if (step.closed && !savedAgain) {
        QVERIFY(form->card(0).UpperHalf.bKept);
        form->show();
      }
    }
    // The last save again wrote the kept half and the buffer.
    QVERIFY(form->card(0).Log.endsWith(
        Crlf({texts::EraseEnabled, texts::SavingToCard, texts::SavedToCard})));
    QVERIFY(ksim::FlashContents(0) == flash);
    QVERIFY(!form->card(0).UpperHalf.bKept);
  }

  // Whatever the buffers hold that the cards do not, closing asks nothing.
  void closingAsksNothingForTheBuffers() {
    Type(form->DataEdit, "12");
    form->WriteButton->click();
    SelectCard(*form, 1);
    QVERIFY(WriteAll("image.bin", Bytes(AreaOf(Pattern(70)))));
    form->openAnswers << work->filePath("image.bin");
    form->LoadFileButton->click();
    form->SaveCardButton->click();  // not enabled: fails before the card is touched
    QVERIFY(form->card(0).bUnsaved && form->card(1).bUnsaved);
    QVERIFY(form->close());
    QCOMPARE(form->questions, QStringList());
  }

  // The first read of card 1 fails: its buffer holds zeros that came from nowhere, and no
  // save writes them, edited or not; the card is not touched.
  void bufferThatNeverHeldAnImageIsNotWritten() {
    ksim::FailRequest(1, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});
    SelectCard(*form, 1);
    form->EnableEraseButton->click();
    for (const bool edited : {false, true}) {
      if (edited) form->WriteButton->click();
      ksim::ClearTrace();
      form->SaveCardButton->click();
      QVERIFY2(form->card(1).Log.endsWith(Crlf({texts::SavingToCard, texts::NoImage})),
               qPrintable(form->card(1).Log));
      QVERIFY(!TraceHasCard(1));
      QVERIFY(ksim::FlashContents(1) == flashOf(1));
      QCOMPARE(form->card(1).bUnsaved, edited);
    }
    QCOMPARE(texts::NoImage, QStringLiteral("Could not save flash to card. The buffer holds no "
                                            "image: load it from the card or from a file first."));
  }

  // An image loaded from a file into the buffer of a card whose first read failed, and an
  // edit of it, stay when the user switches to another card and back; it is what a save
  // writes. Only Load From Card replaces it.
  void loadedImageStaysWhenSwitchingCards() {
    ksim::FailRequest(1, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});
    SelectCard(*form, 1);
    TFlashBuf image = AreaOf(Pattern(50));
    QVERIFY(WriteAll("image.bin", Bytes(image)));
    form->openAnswers << work->filePath("image.bin");
    form->LoadFileButton->click();
    Type(form->OffsetEdit, "10");
    Type(form->DataEdit, "A5");
    form->WriteButton->click();
    image[0x10] = 0xA5;
    const QString log = form->card(1).Log;

    ksim::ClearTrace();
    SelectCard(*form, 0);
    SelectCard(*form, 1);
    QVERIFY(!TraceHasCard(1));
    QVERIFY(form->card(1).FlashCache == image);
    QCOMPARE(form->card(1).Log, log);
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);

    form->EnableEraseButton->click();
    form->SaveCardButton->click();
    QVERIFY(form->card(1).Log.endsWith(Crlf({texts::SavingToCard, texts::SavedToCard})));
    QVERIFY(AreaOf(ksim::FlashContents(1)) == image);

    // Asked for, the card's flash replaces the buffer.
    ksim::WriteFlashContents(1, 0, flashOf(1));
    form->LoadCardButton->click();
    QVERIFY(form->card(1).FlashCache == AreaOf(flashOf(1)));
  }

  void failedCardWriteIsReported() {
    Type(form->DataEdit, "12");
    form->WriteButton->click();
    form->EnableEraseButton->click();
    const auto before = ksim::FlashContents(0);
    // Saving the upper half fails: the card must not be erased.
    ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});
    form->SaveCardButton->click();
    QVERIFY(form->card(0).Log.endsWith(
        Crlf({texts::SavingToCard, "Could not save flash to card. Error 31: A device attached "
                                   "to the system is not functioning."})));
    QVERIFY(!form->card(0).Log.contains(texts::SavedToCard));
    QCOMPARE(ksim::FlashContents(0), before);
    QVERIFY(form->card(0).bUnsaved);
    QCOMPARE(form->UnsavedLabel->text(), texts::Unsaved);
    QVERIFY(!form->SaveCardButton->isEnabled());
    QVERIFY(!form->card(0).bEraseEnabled);
  }
};

// --- no card ---------------------------------------------------------------------------------

class NoCardWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void everythingInsideTheGroupsIsDisabled() {
    QCOMPARE(BRD_GetHighestBoardIndex(), ~uint64_t(0));
    TestForm form;
    form.show();
    QCOMPARE(form.LogMemo->toPlainText(), texts::NoCards);
    QCOMPARE(form.CardCombo->count(), 0);
    QCOMPARE(form.CardCombo->currentIndex(), -1);
    for (QWidget* w : std::initializer_list<QWidget*>{
             form.Label1, form.OffsetEdit, form.Label2, form.DataEdit, form.ReadButton,
             form.WriteButton, form.LoadFileButton, form.SaveFileButton, form.LoadCardButton,
             form.SaveCardButton, form.EnableEraseButton, form.UnsavedLabel})
      QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    for (QWidget* w : std::initializer_list<QWidget*>{form.RegisterGroup, form.SaveLoadGroup,
                                                      form.CardCombo, form.LogMemo, form.Memo1})
      QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));

    // Nothing can reach a card: the handlers find no selection.
    form.openAnswers << "x.bin";
    form.saveAnswers << "y.bin";
    form.CardComboChange();
    form.ReadButtonClick();
    form.WriteButtonClick();
    form.LoadFileButtonClick();
    form.SaveFileButtonClick();
    form.LoadCardButtonClick();
    form.EnableEraseButtonClick();
    form.SaveCardButtonClick();
    QCOMPARE(form.LogMemo->toPlainText(), texts::NoCards);
    QVERIFY(form.errors.isEmpty());
    QVERIFY(EraseArmed.empty());
  }
};

// --- cards whose names cannot be read --------------------------------------------------------

class UnnamedCardWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void errorItemsAreUsableCards() {
    QCOMPARE(BRD_GetHighestBoardIndex(), 1u);
    ksim::WriteFlashContents(1, 0, Pattern(9));
    TestForm form;
    QCOMPARE(form.CardCombo->count(), 2);
    for (int i = 0; i < 2; ++i) {
      QCOMPARE(form.CardCombo->itemText(i), QStringLiteral("Error Getting Data [????]"));
      QCOMPARE(form.card(i).DeviceID, uint16_t(0));
    }
    QCOMPARE(form.card(0).Log, kStartLog);
    SelectCard(form, 1);
    QCOMPARE(form.card(1).Log, kStartLog);
    QVERIFY(form.card(1).FlashCache == AreaOf(Pattern(9)));
  }
};

// --- end to end, across a restart ------------------------------------------------------------

namespace {

// The machine of the end-to-end run: two cards whose flash lives in files.
const std::vector<uint8_t> kCard0Flash = Pattern(100);
const std::vector<uint8_t> kCard1Flash = Pattern(101);
constexpr uint32_t kEditedOffset = 0x1234;
constexpr uint8_t kEditedByte = 0x5A;

TFlashBuf EditedImage() {
  TFlashBuf image = AreaOf(kCard1Flash);
  image[kEditedOffset] = kEditedByte;
  return image;
}

QByteArray Bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

}  // namespace

// The first run: select card 1, edit a byte, save it to a file and load it back, enable the
// erase and save to the card.
class EndToEndWriteRun : public QObject {
  Q_OBJECT
 private slots:
  void run() {
    QCOMPARE(BRD_GetHighestBoardIndex(), 1u);
    TestForm form;
    form.show();
    QVERIFY(form.card(0).FlashCache == AreaOf(kCard0Flash));

    SelectCard(form, 1);
    QCOMPARE(form.card(1).Log, kStartLog);
    QVERIFY(form.card(1).FlashCache == AreaOf(kCard1Flash));

    Type(form.OffsetEdit, QString::number(kEditedOffset, 16));
    Type(form.DataEdit, QString::number(kEditedByte, 16));
    form.WriteButton->click();
    QCOMPARE(form.UnsavedLabel->text(), texts::Unsaved);

    form.saveAnswers << QDir::current().filePath("edited.bin");
    form.SaveFileButton->click();
    QCOMPARE(ReadAll("edited.bin"), Bytes(EditedImage()));

    // Change the buffer once more; loading the file brings the saved image back.
    Type(form.OffsetEdit, "0");
    Type(form.DataEdit, QString::number(kCard1Flash[0] ^ 0xFF, 16));
    form.WriteButton->click();
    form.openAnswers << QDir::current().filePath("edited.bin");
    form.LoadFileButton->click();
    QVERIFY(form.card(1).FlashCache == EditedImage());

    form.EnableEraseButton->click();
    form.SaveCardButton->click();
    QVERIFY(form.errors.isEmpty());
    QCOMPARE(form.card(1).Log,
             kStartLog + Crlf({"Saved flash to edited.bin.", "Loaded flash from edited.bin.",
                               texts::EraseEnabled, texts::SavingToCard, texts::SavedToCard}));
    QCOMPARE(form.UnsavedLabel->text(), QString());
    const auto flash = ksim::FlashContents(1);
    QVERIFY(AreaOf(flash) == EditedImage());
    QVERIFY(AreaOf(flash, PreservedBase) == AreaOf(kCard1Flash, PreservedBase));
  }
};

// The second run, on the same machine folder: card 1 reads back what was written.
class EndToEndReadBackRun : public QObject {
  Q_OBJECT
 private slots:
  void run() {
    TestForm form;
    SelectCard(form, 1);
    QCOMPARE(form.card(1).Log, kStartLog);
    QVERIFY(form.card(1).FlashCache == EditedImage());
    QVERIFY(form.card(0).FlashCache == AreaOf(kCard0Flash));
  }
};

class EndToEndTest : public QObject {
  Q_OBJECT

  static bool RunChild(const QString& run, const QString& machine, const QString& workDir) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ksim::kMachineEnv), machine);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(workDir);
    child.start(QCoreApplication::applicationFilePath(), {run});
    return child.waitForFinished(300000) && child.exitStatus() == QProcess::NormalExit &&
           child.exitCode() == 0;
  }

 private slots:
  void writeRestartAndReadBack() {
    QTemporaryDir machine, work;
    QVERIFY(machine.isValid() && work.isValid());
    QVERIFY(WriteAll(machine.filePath("machine.txt"),
                     "card id=0x8258 flash=card0.bin\ncard id=0xC0E8 flash=card1.bin\n"));
    QVERIFY(WriteAll(machine.filePath("registry.txt"),
                     "[HKEY_LOCAL_MACHINE\\Software\\Zebrow]\n\"Company\"=\"Zebrow Instruments\"\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Zebrow Instruments\\Cardlist]\n"
                     "\"8258\"=\"Sorrel-K AI16-8A\"\n\"C0E8\"=\"Sorrel-K AIO16-16F\"\n"));
    QVERIFY(WriteAll(machine.filePath("card0.bin"), Bytes(kCard0Flash)));
    QVERIFY(WriteAll(machine.filePath("card1.bin"), Bytes(kCard1Flash)));

    QVERIFY(RunChild("end-to-end-write", machine.path(), work.path()));
    // What the card holds is in its backing file, the upper half as it was.
    QByteArray expected = Bytes(EditedImage()) + Bytes(kCard1Flash).mid(PreservedBase);
    QCOMPARE(ReadAll(machine.filePath("card1.bin")), expected);
    QCOMPARE(ReadAll(machine.filePath("card0.bin")), Bytes(kCard0Flash));

    QVERIFY(RunChild("end-to-end-read-back", machine.path(), work.path()));
  }
};

int main(int argc, char** argv) {
  // The first argument picks the scenario; the rest are Qt Test's.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s three-cards|no-cards|unnamed-cards|end-to-end [Qt Test options]\n",
                 argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  int count = int(args.size());
  QApplication app(count, args.data());
  QApplication::setApplicationName(QStringLiteral("Quillet_Vorn"));

  std::unique_ptr<QObject> test;
  if (scenario == "three-cards") test = std::make_unique<ThreeCardWindowTest>();
  else if (scenario == "no-cards") test = std::make_unique<NoCardWindowTest>();
  else if (scenario == "unnamed-cards") test = std::make_unique<UnnamedCardWindowTest>();
  else if (scenario == "end-to-end") test = std::make_unique<EndToEndTest>();
  else if (scenario == "end-to-end-write") test = std::make_unique<EndToEndWriteRun>();
  else if (scenario == "end-to-end-read-back") test = std::make_unique<EndToEndReadBackRun>();
  else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return QTest::qExec(test.get(), count, args.data());
}

#include "window_test.moc"
