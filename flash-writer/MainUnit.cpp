/*
 * The flash writer's main window: it lists every board the card driver reports and keeps, for each
 * card, a 32 KB buffer, a log and flags in Cards, indexed the same as the combo and the board.
 * FormCreate fills Cards and EraseArmed and selects card 0; CardComboChange reads a card on its
 * first selection unless its buffer already holds user data. The offset and data edits change
 * single buffer bytes, the file buttons go through ReadImageFile and WriteImageFile, and Load From
 * Card goes through ReadFlash. A save to the card needs Enable Erase first, which arms the erase,
 * and then Save, which calls WriteFlash with the card's kept upper half. closeEvent asks before
 * losing an upper half that only the window still holds.
 */
#include "MainUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <algorithm>
#include <array>

#include "TarnokImports.h"
#include "platform/win32.h"

namespace {

// Layout at 96 DPI: the form's client area, the top strip, and the two side columns.
constexpr int FormWidth = 784;
constexpr int FormHeight = 404;
constexpr int TopStripHeight = 40;
constexpr int ControlPanelWidth = 233;
constexpr int LogMemoWidth = 217;
constexpr int ComboLeft = 8, ComboTop = 13, ComboHeight = 21;
// The gap right of the combo at the design width, 784 - 8 - 769 = 7 pixels; resizeEvent keeps it
// as the form widens.
constexpr int ComboRightMargin = FormWidth - ComboLeft - 769;
// A group box's client area is inset by its two-pixel frame.
constexpr int GroupInset = 2;
// Size of the name buffer handed to BRD_GetNameA; the length it reports may exceed it.
constexpr int NameBufSize = 256;
// A card that went away (ERROR_DEV_NOT_EXIST), as the driver reports it.
constexpr uint32_t ErrorDevNotExist = 55;

// Joined with LF into the read-only Memo1 by the constructor; the empty entry makes a blank line.
const QStringList HelpLines = {
    QStringLiteral("Memo1"),
    QStringLiteral("This utility copies the Sorrel-K or Sorrel-T "),
    QStringLiteral("Families' Flash nonvolatile storage memory to or from the utilities "),
    QStringLiteral("memory buffer.  The buffer can also be loaded from or saved to a "),
    QStringLiteral("file on disk."),
    QString(),
    QStringLiteral("Although the program allows simple edits of the memory buffer we "),
    QStringLiteral("recommend using a 3rd party hex-editor (for editing binary-format "),
    QStringLiteral("files) to edit the file on disk."),
};

// Patterns in the last parentheses are for Qt; with the details hidden, the list shows the
// text before them.
const QStringList ImageFilters = {
    QStringLiteral("Binary Raw Files(*.bin) (*.bin)"),
    QStringLiteral("All Files(*.*) (*)"),
};

// At least four uppercase hex digits after 0x: 0x5A gives "0x005A", 0x8001 gives "0x8001".
QString FlashAddressText(uint32_t address) {
  return QStringLiteral("0x") + QStringLiteral("%1").arg(address, 4, 16, QChar(u'0')).toUpper();
}

// Always two uppercase digits: 0x0A gives "0A".
QString Hex2(uint8_t byte) { return QStringLiteral("%1").arg(byte, 2, 16, QChar(u'0')).toUpper(); }

// Only ASCII digits and letters count; anything else, including other scripts' digits, gives -1.
int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

// Whether `FileName` begins with the folder `dir`, compared as the file system compares
// names: Windows folds only the letters a-z; Linux tells every case apart.
bool StartsWithFolder(const QString& FileName, const QString& dir) {
  // A folder longer than the name cannot be its prefix; this also keeps the loop below within
  // FileName.
  if (FileName.size() < dir.size()) return false;
#if defined(_WIN32)
  // Only a-z are raised to A-Z, so any other character must match exactly.
  const auto fold = [](QChar c) {
    return c.unicode() >= u'a' && c.unicode() <= u'z' ? QChar(c.unicode() - u'a' + u'A') : c;
  };
  for (qsizetype i = 0; i < dir.size(); ++i)
    if (fold(FileName[i]) != fold(dir[i])) return false;
  return true;
#else
  return FileName.startsWith(dir, Qt::CaseSensitive);
#endif
}

QWidget* MakePanel(QWidget* parent, const char* name) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QString::fromLatin1(name));
  return panel;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, int x, int y,
                        int w, int h) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(x, y, w, h);
  button->setAutoDefault(false);
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(x, y, 96, 21);
  return edit;
}

// The & in the text makes its letter a shortcut that moves focus to the buddy edit (Alt+O to
// OffsetEdit).
QLabel* MakeAcceleratorLabel(QWidget* parent, const char* name, const QString& text, int x, int y,
                             QWidget* buddy) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(x, y, 48, 21);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// Parses bare hex digits with no prefix or sign. Empty text, a non-hex character (an "x" too) or
// more than eight significant digits fails, setting the error text when one is asked for. Example:
// "1F" gives 31; "FFFFFFFF" gives -1.
bool HexTextToInt(const QString& text, int32_t& value, QString* error) {
  const auto fail = [&] {
    if (error) *error = QStringLiteral("'$%1' is not a valid integer value").arg(text);
    return false;
  };
  if (text.isEmpty()) return fail();
  qsizetype first = 0;
  while (first < text.size() && text[first] == u'0') ++first;
  // Leading zeros are not counted, so "000000001234" passes; nine significant digits would shift
  // bits out of the 32-bit result.
  if (text.size() - first > 8) return fail();
  uint32_t result = 0;
  for (const QChar c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return fail();
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  // Eight digits fill the 32-bit integer; FFFF0000 is a negative number, as the edits expect.
  value = static_cast<int32_t>(result);
  return true;
}

// Example: with the current folder /data, "/data/img.bin" becomes "img.bin" and "/data/sub/x.bin"
// becomes "sub/x.bin"; a name elsewhere is kept whole.
QString RelativeToCurrentDir(const QString& FileName) {
  QString dir = QDir::currentPath();
  // The slash keeps folder /data from matching "/database/x.bin"; a root path already ends in one.
  if (!dir.endsWith(u'/')) dir += u'/';
  if (StartsWithFolder(FileName, dir)) return FileName.mid(dir.size());
  return FileName;
}

// Example: name "Board" with ID 0x1A2 gives "Board[01A2]"; an ID above 0xFFFF shows all its
// digits.
QString CardListItem(const QString& name, uint32_t deviceId) {
  return name + u'[' + QStringLiteral("%1").arg(deviceId, 4, 16, QChar(u'0')).toUpper() + u']';
}

// Example: 55 gives "Error 55: The specified network resource or device is no longer available.";
// a code not in the table gives "Unknown error.".
QString StatusText(uint32_t status) {
  struct Known {
    uint32_t code;
    const char* text;
  };
  static constexpr Known known[] = {
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_READY, "The device is not ready."},
      {ERROR_CRC, "Data error (cyclic redundancy check)."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ErrorDevNotExist, "The specified network resource or device is no longer available."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_BUSY, "The requested resource is in use."},
      {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
      {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted."},
      {ERROR_INTERNAL_ERROR, "An internal error occurred."},
      {ERROR_INVALID_INDEX, "Invalid index."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
  };
  const auto* it = std::find_if(std::begin(known), std::end(known),
                                [&](const Known& k) { return k.code == status; });
  const QString text = it != std::end(known) ? QString::fromLatin1(it->text)
                                             : QStringLiteral("Unknown error.");
  return QStringLiteral("Error %1: %2").arg(status).arg(text);
}

// The first case is an erase whose bytes all read back but whose status still failed. Otherwise,
// with NotTaken 2, Unreadable 0, FirstAddress 0x0010 and LastAddress 0x7FFF, the text after
// FlashIncomplete's last character is ": 2 bytes did not read back as written (flash addresses
// 0x0010-0x7FFF).".
QString IncompleteFlashText(const TFlashWriteReport& report) {
  if (report.NotTaken == 0 && report.Unreadable == 0)
    return texts::FlashIncomplete.chopped(1) + QStringLiteral(", though it read back as written.");
  const auto bytes = [](uint32_t n) {
    return n == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(n);
  };
  QStringList found;
  if (report.NotTaken != 0)
    found << bytes(report.NotTaken) + QStringLiteral(" did not read back as written");
  if (report.Unreadable != 0)
    found << bytes(report.Unreadable) + QStringLiteral(" could not be read back");
  // The range names only its two ends, not each failed address between them.
  const QString where =
      report.FirstAddress == report.LastAddress
          ? QStringLiteral("flash address %1").arg(FlashAddressText(report.FirstAddress))
          : QStringLiteral("flash addresses %1-%2")
                .arg(FlashAddressText(report.FirstAddress), FlashAddressText(report.LastAddress));
  return texts::FlashIncomplete.chopped(1) + QStringLiteral(": ") +
         found.join(QStringLiteral(" and ")) + QStringLiteral(" (") + where + QStringLiteral(").");
}

// Counts only addresses at or above PreservedBase; lower_bound needs Missing in ascending order.
// Example: {0x0100, 0x8000, 0x8001, 0x8002, 0x9000} gives the runs 0x8000-0x8002 and 0x9000, count
// 4, "4 bytes ... (flash addresses 0x8000-0x8002 and 0x9000)". With no upper address, count is 0
// and the address list is empty.
QString UpperHalfKeptText(const std::vector<uint32_t>& missing) {
  // Runs of consecutive addresses, each as one address or a range.
  QStringList runs;
  uint32_t count = 0;
  for (auto it = std::lower_bound(missing.begin(), missing.end(), PreservedBase);
       it != missing.end();) {
    auto end = std::next(it);
    while (end != missing.end() && *end == *std::prev(end) + 1) ++end;
    runs << (std::next(it) == end ? FlashAddressText(*it)
                                  : FlashAddressText(*it) + u'-' + FlashAddressText(*std::prev(end)));
    count += uint32_t(end - it);
    it = end;
  }
  const QString where = (count == 1 ? QStringLiteral("flash address ")
                                    : QStringLiteral("flash addresses ")) +
                        (runs.size() > 1 ? runs.mid(0, runs.size() - 1).join(QStringLiteral(", ")) +
                                               QStringLiteral(" and ") + runs.last()
                                         : runs.value(0));
  return QStringLiteral(
             "Only this window still holds the card's upper half: closing it before the card "
             "has been saved again loses %1 of it (%2).")
      .arg(count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count), where);
}

// The question AskBeforeClose shows; its three choices match that box's buttons.
QString KeptUpperHalfQuestion(int iCard, const QString& item,
                              const std::vector<uint32_t>& missing) {
  return QStringLiteral("Card %1, %2: %3\n\nSave the buffer to the card again, close anyway, "
                        "or stay?")
      .arg(QString::number(iCard), item, UpperHalfKeptText(missing));
}

// Empty means the name may be used; a folder name passes so the dialog can open it.
QString SaveTargetRefusal(const QString& fileName) {
  const QFileInfo info(fileName);
  if (info.isDir()) return {};  // the dialog changes into it
  if (!info.dir().exists())
    return QStringLiteral("The folder %1 does not exist.")
        .arg(QDir::toNativeSeparators(info.absolutePath()));
  if (IsReadOnlyFile(info))
    return QStringLiteral("%1 is read-only.\nUse a different file name.")
        .arg(QDir::toNativeSeparators(info.fileName()));
  return {};
}

// A refused name shows a warning and keeps the dialog open for another name; no selection passes
// straight through.
void TSaveDialog::accept() {
  const QStringList files = selectedFiles();
  if (const QString refusal = files.isEmpty() ? QString() : SaveTargetRefusal(files.first());
      !refusal.isEmpty()) {
    QMessageBox::warning(this, windowTitle(), refusal);
    return;
  }
  QFileDialog::accept();
}

// Children get fixed positions; the top strip, the log and the control panel are placed by
// resizeEvent.
TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(texts::Caption);
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(11);
  setFont(font);
  QPalette pal = palette();
  // The window's background takes the button colour.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  // Created in the order of the tab sequence.
  LogMemo = new QPlainTextEdit(this);
  LogMemo->setObjectName(QStringLiteral("LogMemo"));
  LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves on, as everywhere else in the window: a tab character in the log serves no one,
  // and the keyboard must reach the card list.
  LogMemo->setTabChangesFocus(true);

  Panel2 = MakePanel(this, "Panel2");
  CardCombo = new QComboBox(Panel2);
  CardCombo->setObjectName(QStringLiteral("CardCombo"));
  CardCombo->setEditable(false);

  ControlPanel = MakePanel(this, "ControlPanel");
  RegisterGroup = new QGroupBox(QStringLiteral("Memory Buffer (Hex)"), ControlPanel);
  RegisterGroup->setObjectName(QStringLiteral("RegisterGroup"));
  RegisterGroup->setGeometry(8, 0, 225, 121);
  OffsetEdit = MakeEdit(RegisterGroup, "OffsetEdit", QStringLiteral("0"), 64, 16);
  Label1 = MakeAcceleratorLabel(RegisterGroup, "Label1", QStringLiteral("&Offset:"), 8, 16,
                                OffsetEdit);
  DataEdit = MakeEdit(RegisterGroup, "DataEdit", QStringLiteral("FF"), 64, 48);
  Label2 =
      MakeAcceleratorLabel(RegisterGroup, "Label2", QStringLiteral("&Data:"), 8, 48, DataEdit);
  ReadButton = MakeButton(RegisterGroup, "ReadButton", QStringLiteral("Read"), 8, 80, 72, 24);
  WriteButton = MakeButton(RegisterGroup, "WriteButton", QStringLiteral("Write"), 88, 80, 72, 24);

  SaveLoadGroup = new QGroupBox(QStringLiteral("Save/Load Buffer"), ControlPanel);
  SaveLoadGroup->setObjectName(QStringLiteral("SaveLoadGroup"));
  SaveLoadGroup->setGeometry(8, 127, 225, 208);
  LoadFileButton = MakeButton(SaveLoadGroup, "LoadFileButton",
                              QStringLiteral("Load Buffer From &File..."), 8, 18, 210, 24);
  SaveFileButton = MakeButton(SaveLoadGroup, "SaveFileButton",
                              QStringLiteral("Save Buffer To File..."), 8, 48, 210, 24);
  LoadCardButton = MakeButton(SaveLoadGroup, "LoadCardButton",
                              QStringLiteral("Load Buffer From &Card's Flash"), 8, 78, 210, 24);
  SaveCardButton = MakeButton(SaveLoadGroup, "SaveCardButton",
                              QStringLiteral("Save Buffer To Card"), 8, 108, 210, 24);
  // Only EnableEraseButtonClick, or selecting a card whose enabling is still unused, turns this
  // on.
  SaveCardButton->setEnabled(false);
  EnableEraseButton = MakeButton(SaveLoadGroup, "EnableEraseButton",
                                 QStringLiteral("Enable Erase to Save"), 8, 138, 210, 24);
  UnsavedLabel = new QLabel(SaveLoadGroup);
  UnsavedLabel->setObjectName(QStringLiteral("UnsavedLabel"));
  UnsavedLabel->setAlignment(Qt::AlignCenter);
  UnsavedLabel->setWordWrap(true);
  // Along the group's bottom edge: y = 208 - 2 - 32 = 174, width 225 - 4 = 221.
  UnsavedLabel->setGeometry(GroupInset, 208 - GroupInset - 32, 225 - 2 * GroupInset, 32);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(248, 40, 313, 257);
  Memo1->setReadOnly(true);
  Memo1->setFocusPolicy(Qt::StrongFocus);
  Memo1->setTabChangesFocus(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setPlainText(HelpLines.join(u'\n'));

  const QWidget* tabOrder[] = {LogMemo,        CardCombo,      OffsetEdit,     DataEdit,
                               ReadButton,     WriteButton,    LoadFileButton, SaveFileButton,
                               LoadCardButton, SaveCardButton, EnableEraseButton, Memo1};
  // Links each widget to the next: twelve widgets, eleven pairs.
  for (size_t i = 1; i < std::size(tabOrder); ++i)
    setTabOrder(const_cast<QWidget*>(tabOrder[i - 1]), const_cast<QWidget*>(tabOrder[i]));
  LogMemo->setFocus();

  OpenEm = new QFileDialog(this, texts::OpenTitle);
  OpenEm->setObjectName(QStringLiteral("OpenEm"));
  SaveEm = new TSaveDialog(this, texts::SaveTitle);
  SaveEm->setObjectName(QStringLiteral("SaveEm"));
  for (QFileDialog* dialog : {OpenEm, SaveEm}) {
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilters(ImageFilters);
    // A name typed without a suffix gets ".bin".
    dialog->setDefaultSuffix(QStringLiteral("bin"));
    dialog->setSizeGripEnabled(true);
  }
  OpenEm->setAcceptMode(QFileDialog::AcceptOpen);
  OpenEm->setFileMode(QFileDialog::ExistingFile);
  SaveEm->setAcceptMode(QFileDialog::AcceptSave);
  SaveEm->setFileMode(QFileDialog::AnyFile);  // asks before overwriting

  connect(CardCombo, &QComboBox::activated, this, &TMainForm::CardComboChange);
  connect(OffsetEdit, &QLineEdit::textChanged, this, &TMainForm::OffsetEditChange);
  connect(ReadButton, &QPushButton::clicked, this, &TMainForm::ReadButtonClick);
  connect(WriteButton, &QPushButton::clicked, this, &TMainForm::WriteButtonClick);
  connect(LoadFileButton, &QPushButton::clicked, this, &TMainForm::LoadFileButtonClick);
  connect(SaveFileButton, &QPushButton::clicked, this, &TMainForm::SaveFileButtonClick);
  connect(LoadCardButton, &QPushButton::clicked, this, &TMainForm::LoadCardButtonClick);
  connect(EnableEraseButton, &QPushButton::clicked, this, &TMainForm::EnableEraseButtonClick);
  connect(SaveCardButton, &QPushButton::clicked, this, &TMainForm::SaveCardButtonClick);

  resize(FormWidth, FormHeight);
  // Centred on the primary screen's free area; with no screen the window keeps its default
  // position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), QSize(FormWidth, FormHeight));
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  // Last, because it may select a card and read it, which needs every widget and the log.
  FormCreate();
}

// Example at 784x404: the strip is 784x40, the combo 784 - 8 - 7 = 769 wide, the log at x = 567 is
// 217x364, and the control panel at x = 0 is 233x364. Memo1 keeps its fixed place.
void TMainForm::resizeEvent(QResizeEvent* event) {
  // The top strip, then the log on the right and the controls on the left below it.
  const int w = event->size().width();
  const int h = event->size().height();
  Panel2->setGeometry(0, 0, w, TopStripHeight);
  CardCombo->setGeometry(ComboLeft, ComboTop, std::max(0, w - ComboLeft - ComboRightMargin),
                         ComboHeight);
  const int below = std::max(0, h - TopStripHeight);
  LogMemo->setGeometry(w - LogMemoWidth, TopStripHeight, LogMemoWidth, below);
  ControlPanel->setGeometry(0, TopStripHeight, ControlPanelWidth, below);
  QWidget::resizeEvent(event);
}

// -1 when the combo is empty or its index lies beyond Cards; every handler returns early then.
int TMainForm::SelectedCard() const {
  const int i = CardCombo->currentIndex();
  return i >= 0 && size_t(i) < Cards.size() ? i : -1;
}

// Both driver queries must succeed, or the item is ErrorItem and the card's DeviceID stays 0. The
// name is converted from the ANSI code page.
QString TMainForm::CardItemText(int64_t iBoard, TCardData& card) {
  std::array<char, NameBufSize> name{};
  uint32_t nameLen = NameBufSize;
  if (BRD_GetNameA(uint64_t(iBoard), NameBufSize, name.data(), &nameLen) != 0)
    return texts::ErrorItem;
  uint32_t deviceId = 0;
  if (BRD_GetDeviceID(uint64_t(iBoard), &deviceId) != 0) return texts::ErrorItem;

  // The length is the name's full length; the buffer holds at most 256 of its bytes.
  const int n = int(std::min<uint32_t>(nameLen, NameBufSize));
  std::u16string wide(size_t(n), u'\0');
  const int converted =
      n > 0 ? MultiByteToWideChar(CP_ACP, 0, name.data(), n, reinterpret_cast<LPWSTR>(wide.data()),
                                  n)
            : 0;
  // A failed conversion returns 0 and leaves an empty name.
  wide.resize(size_t(std::max(converted, 0)));
  // Stored as 16 bits, though the list shows the full ID.
  card.DeviceID = uint16_t(deviceId);
  return CardListItem(QString::fromStdU16String(wide), deviceId);
}

// A negative highest index means no boards: the controls are disabled and Cards stays empty, so
// SelectedCard gives -1. Otherwise, with highest 2, Cards and EraseArmed get three entries;
// EraseArmed must be sized before ArmFlashErase, which rejects any board beyond it.
void TMainForm::FormCreate() {
  CardCombo->clear();
  const auto highest = static_cast<int64_t>(BRD_GetHighestBoardIndex());
  if (highest < 0) {
    for (QWidget* inner :
         std::initializer_list<QWidget*>{Label1, OffsetEdit, Label2, DataEdit, ReadButton,
                                         WriteButton, LoadFileButton, SaveFileButton,
                                         LoadCardButton, SaveCardButton, EnableEraseButton,
                                         UnsavedLabel})
      inner->setEnabled(false);
    LogMemo->setPlainText(texts::NoCards);
    return;
  }
  Cards.assign(size_t(highest) + 1, TCardData{});
  EraseArmed.assign(size_t(highest) + 1, false);
  for (int64_t i = 0; i <= highest; ++i) CardCombo->addItem(CardItemText(i, Cards[size_t(i)]));
  CardCombo->setCurrentIndex(0);
  CardComboChange();
}

// The Save button follows the card's own enabling, so arming one card never enables saving
// another.
void TMainForm::CardComboChange() {
  const int i = SelectedCard();
  if (i < 0) return;
  const TCardData& card = Cards[size_t(i)];
  SaveCardButton->setEnabled(card.bEraseEnabled);
  // The card is read on its first selection only while its buffer holds nothing the user put
  // there: a loaded image or an edit is replaced only when the user asks (Load From Card).
  if (card.bCachedFlash || card.bImageHeld || card.bUnsaved) {
    ShowLog(i);
    UnsavedLabel->setText(card.bUnsaved ? texts::Unsaved : QString());
  } else {
    LoadCardButtonClick();
  }
}

// Valid offsets are 0 to 7FFF: "8000" (32768) and "FFFFFFFF" (-1) both disable the buttons.
void TMainForm::OffsetEditChange() {
  int32_t offset = 0;
  const bool valid = HexTextToInt(OffsetEdit->text(), offset) && offset >= 0 &&
                     offset < int32_t(FlashAreaSize);
  ReadButton->setEnabled(valid);
  WriteButton->setEnabled(valid);
}

// Shows the buffer's byte, not the card's; nothing is read from the card here.
void TMainForm::ReadButtonClick() {
  const int i = SelectedCard();
  int32_t offset = 0;
  QString error;
  if (i < 0) return;
  if (!HexTextToInt(OffsetEdit->text(), offset, &error)) return ShowError(error);
  if (offset < 0 || offset >= int32_t(FlashAreaSize)) return;  // the button is disabled then
  DataEdit->setText(Hex2(Cards[size_t(i)].FlashCache[size_t(offset)]));
}

// Example: "1234" stores 0x34 and the edit then shows "34". Only the buffer changes; bImageHeld is
// not set, so an edit to a buffer never loaded still cannot be saved to the card.
void TMainForm::WriteButtonClick() {
  const int i = SelectedCard();
  int32_t offset = 0;
  int32_t value = 0;
  QString error;
  if (i < 0) return;
  if (!HexTextToInt(OffsetEdit->text(), offset, &error)) return ShowError(error);
  if (offset < 0 || offset >= int32_t(FlashAreaSize)) return;  // the button is disabled then
  if (!HexTextToInt(DataEdit->text(), value, &error)) return ShowError(error);
  // A larger value keeps its low byte; the edit shows the byte that is stored.
  const auto byte = static_cast<uint8_t>(value);
  DataEdit->setText(Hex2(byte));
  Cards[size_t(i)].FlashCache[size_t(offset)] = byte;
  SetUnsaved(i, true);
}

// The card does not hold the file's image, so the buffer is marked unsaved.
void TMainForm::LoadFileButtonClick() {
  const int i = SelectedCard();
  if (i < 0) return;
  const QString fileName = ExecuteOpenDialog();
  if (fileName.isEmpty()) return;
  TFlashBuf read;
  QString error;
  // Into a temporary buffer first: a failed load leaves the card's buffer, flags and log alone.
  if (!ReadImageFile(fileName, read, error)) return ShowError(error);
  Cards[size_t(i)].FlashCache = read;
  Cards[size_t(i)].bImageHeld = true;
  SetUnsaved(i, true);
  AppendLog(i, QStringLiteral("Loaded flash from %1.").arg(RelativeToCurrentDir(fileName)));
}

// The unsaved flag is left alone: it tells whether the card, not a file, holds the buffer.
void TMainForm::SaveFileButtonClick() {
  const int i = SelectedCard();
  if (i < 0) return;
  const QString fileName = ExecuteSaveDialog();
  if (fileName.isEmpty()) return;
  QString error;
  if (!WriteImageFile(fileName, Cards[size_t(i)].FlashCache, error)) return ShowError(error);
  AppendLog(i, QStringLiteral("Saved flash to %1.").arg(RelativeToCurrentDir(fileName)));
}

// On success the card's flash replaces the buffer, edits included. On failure the label is set
// from this card's flag, because on a first selection CardComboChange does not set it and it would
// still show the previous card.
void TMainForm::LoadCardButtonClick() {
  const int i = SelectedCard();
  if (i < 0) return;
  TCardData& card = Cards[size_t(i)];
  AppendLog(i, texts::LoadingFromCard);
  // ReadFlash leaves the buffer alone when the card fails to answer.
  if (const uint32_t status = ReadFlash(card.FlashCache, i); status != 0) {
    AppendLog(i, texts::LoadFailed + u' ' + StatusText(status));
    UnsavedLabel->setText(card.bUnsaved ? texts::Unsaved : QString());
    return;
  }
  card.bCachedFlash = true;
  card.bImageHeld = true;
  SetUnsaved(i, false);
  AppendLog(i, texts::LoadedFromCard);
}

// ArmFlashErase cannot fail here, since FormCreate sized EraseArmed to every listed board.
void TMainForm::EnableEraseButtonClick() {
  const int i = SelectedCard();
  if (i < 0) return;
  ArmFlashErase(i);
  Cards[size_t(i)].bEraseEnabled = true;
  SaveCardButton->setEnabled(true);
  AppendLog(i, texts::EraseEnabled);
}

void TMainForm::SaveCardButtonClick() {
  if (const int i = SelectedCard(); i >= 0) SaveToCard(i);
}

// Returns the save's status for closeEvent. Passing UpperHalf lets a kept upper half survive from
// one failed save to the next. Without an erase the card is unchanged, so its unsaved flag stays
// as it was.
uint32_t TMainForm::SaveToCard(int i) {
  TCardData& card = Cards[size_t(i)];
  AppendLog(i, texts::SavingToCard);
  // Zeros that never came from the card or a file must not replace the card's flash. Nothing
  // is touched, and the enabling stays for a save once an image is loaded.
  if (!card.bImageHeld) {
    AppendLog(i, texts::NoImage);
    return ERROR_ACCESS_DENIED;
  }
  TFlashWriteReport report;
  const uint32_t status = WriteFlash(card.FlashCache, i, &report, &card.UpperHalf);
  // The erase used up the arming whatever the result: every save needs a new enabling.
  card.bEraseEnabled = false;
  SaveCardButton->setEnabled(false);
  if (status != 0) {
    AppendLog(i, texts::SaveFailed + u' ' + StatusText(status));
    if (report.bErased) {
      // The card no longer holds what it held, nor yet the buffer: the buffer is now the only
      // whole copy of the image, and stays marked as not saved to the card.
      AppendLog(i, IncompleteFlashText(report));
      AppendLog(i, texts::BufferKept);
      // Kept for the close question, which names the upper-half addresses still missing.
      card.Missing = report.Missing;
      if (card.UpperHalf.bKept) AppendLog(i, UpperHalfKeptText(card.Missing));
      SetUnsaved(i, true);
    }
    return status;
  }
  SetUnsaved(i, false);
  AppendLog(i, texts::SavedToCard);
  return 0;
}

// Each card with a kept upper half is asked about in turn. Stay cancels the whole close; Save
// Again selects the card, enables the erase and saves, and only a successful save goes on to the
// next card.
void TMainForm::closeEvent(QCloseEvent* event) {
  for (size_t i = 0; i < Cards.size(); ++i) {
    if (!Cards[i].UpperHalf.bKept) continue;
    const int iCard = int(i);
    switch (AskBeforeClose(KeptUpperHalfQuestion(iCard, CardCombo->itemText(iCard),
                                                 Cards[i].Missing))) {
      case TCloseAnswer::CloseAnyway:
        break;
      case TCloseAnswer::Stay:
        return event->ignore();
      case TCloseAnswer::SaveAgain:
        // Shown as the user would do it; a save that fails keeps the window open on its log.
        CardCombo->setCurrentIndex(iCard);
        CardComboChange();
        EnableEraseButtonClick();
        if (SaveToCard(iCard) != 0) return event->ignore();
        break;
    }
  }
  QWidget::closeEvent(event);
}

// Each card keeps its own log with CRLF line ends; the whole log is shown again after each line.
void TMainForm::AppendLog(int iCard, const QString& message) {
  Cards[size_t(iCard)].Log += message + QStringLiteral("\r\n");
  ShowLog(iCard);
}

void TMainForm::ShowLog(int iCard) {
  // The memo keeps lines apart by LF; the caret goes after the last character, in view.
  QString shown = Cards[size_t(iCard)].Log;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  LogMemo->setPlainText(shown);
  LogMemo->moveCursor(QTextCursor::End);
  LogMemo->ensureCursorVisible();
}

// The label is shared by all cards, so it must show the selected one; closeEvent selects the card
// before saving it.
void TMainForm::SetUnsaved(int iCard, bool value) {
  Cards[size_t(iCard)].bUnsaved = value;
  UnsavedLabel->setText(value ? texts::Unsaved : QString());
}

// Opens in the current folder with no name preset; an empty string means cancelled.
QString TMainForm::ExecuteOpenDialog() {
  OpenEm->setDirectory(QDir::currentPath());
  OpenEm->selectFile(QString());
  if (OpenEm->exec() != QDialog::Accepted || OpenEm->selectedFiles().isEmpty()) return {};
  return OpenEm->selectedFiles().first();
}

QString TMainForm::ExecuteSaveDialog() {
  SaveEm->setDirectory(QDir::currentPath());
  SaveEm->selectFile(QString());
  if (SaveEm->exec() != QDialog::Accepted || SaveEm->selectedFiles().isEmpty()) return {};
  return SaveEm->selectedFiles().first();
}

void TMainForm::ShowError(const QString& message) {
  QMessageBox::critical(this, QApplication::applicationName(), message);
}

// Stay is both the default and the Escape button, so closing the box or pressing Enter gives Stay.
TCloseAnswer TMainForm::AskBeforeClose(const QString& question) {
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), question,
                  QMessageBox::NoButton, this);
  QPushButton* save = box.addButton(QStringLiteral("&Save to Card Again"), QMessageBox::AcceptRole);
  QPushButton* close = box.addButton(QStringLiteral("&Close Anyway"), QMessageBox::DestructiveRole);
  QPushButton* stay = box.addButton(QStringLiteral("S&tay"), QMessageBox::RejectRole);
  box.setDefaultButton(stay);
  box.setEscapeButton(stay);
  box.exec();
  if (box.clickedButton() == save) return TCloseAnswer::SaveAgain;
  if (box.clickedButton() == close) return TCloseAnswer::CloseAnyway;
  return TCloseAnswer::Stay;
}
