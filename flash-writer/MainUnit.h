// Quillet_Vorn's main window: the card list, a 32 KB buffer and a log per card, single-byte
// edits of the buffer, raw image files, and the card's flash through FlashAccess.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "FlashAccess.h"
#include "ImageFile.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// Per-card state, one record per board index.
struct TCardData {
  uint16_t DeviceID = 0;      // low 16 bits of the device ID read at start-up
  QString Log;                // every line ends with CR LF
  bool bEraseEnabled = false; // the save-to-card button is enabled for this card
  bool bCachedFlash = false;  // the card's flash has been read into FlashCache
  bool bUnsaved = false;      // FlashCache holds changes not yet written to the card
  TFlashBuf FlashCache{};
  // FlashCache has held an image, the card's flash or a file's; a buffer that never has is
  // not written to the card.
  bool bImageHeld = false;
  // The card's upper half as saved before its last erase, kept until a write of it has read
  // back correctly: the only whole copy while the card lacks some of it.
  TUpperHalf UpperHalf;
  // The flash addresses the card lacked at the last failed write (ascending); closing the
  // window while UpperHalf is kept asks first and names them.
  std::vector<uint32_t> Missing;
};

// The answers to closing the window while it holds a card's upper half.
enum class TCloseAnswer { SaveAgain, CloseAnyway, Stay };

// The texts the window shows.
namespace texts {
inline const QString Caption = QStringLiteral("Tarnok Flash Writer");
inline const QString NoCards = QStringLiteral(
    "No cards found. The cards may not be installed, or they may be installed using a driver "
    "other than Kestrin.sys.");
inline const QString ErrorItem = QStringLiteral("Error Getting Data [????]");
inline const QString Unsaved = QStringLiteral("Changes not saved to card.");
inline const QString LoadingFromCard = QStringLiteral("Loading flash from card\u2026");
inline const QString LoadedFromCard = QStringLiteral("Loaded flash from card.");
inline const QString SavingToCard = QStringLiteral("Saving flash to card\u2026");
inline const QString SavedToCard = QStringLiteral("Saved flash to card.");
inline const QString EraseEnabled =
    QStringLiteral("Enabled card flash erase. You can now save to card flash.");
inline const QString LoadFailed = QStringLiteral("Could not load flash from card.");
inline const QString SaveFailed = QStringLiteral("Could not save flash to card.");
inline const QString FlashIncomplete = QStringLiteral("The card's flash may be incomplete.");
inline const QString BufferKept = QStringLiteral(
    "The buffer still holds the intended image: save it to a file, then enable the erase and "
    "save it to the card again.");
inline const QString NoImage = QStringLiteral(
    "Could not save flash to card. The buffer holds no image: load it from the card or from a "
    "file first.");
inline const QString OpenTitle = QStringLiteral("Open Flash Binary\u2026");
inline const QString SaveTitle = QStringLiteral("Save Flash Binary\u2026");
}  // namespace texts

// Converts "$" + text as the offset and data edits need it: hexadecimal digits in either case,
// any number of leading zeros, at most eight significant digits (taken as a 32-bit value);
// a sign, a prefix of its own, blanks or an empty text fail and fill `error`.
bool HexTextToInt(const QString& text, int32_t& value, QString* error = nullptr);

// The file name relative to the current directory when it lies inside it, else unchanged.
// Names are compared as the file system does: on Windows without the case of the letters
// a-z, on Linux with every case told apart. For log lines only.
QString RelativeToCurrentDir(const QString& FileName);

// A card's list item: the name, then the device ID as upper-case hex of at least four digits
// in brackets.
QString CardListItem(const QString& name, uint32_t deviceId);

// Windows error code and its text, for the log.
QString StatusText(uint32_t status);

// The log line after a write to the card that failed once the card had been erased: the
// flash may be incomplete, and which bytes the read-back found wrong.
QString IncompleteFlashText(const TFlashWriteReport& report);

// The log line after a write to the card that left part of the card's upper half not as it
// was: which of its bytes (`missing` holds flash addresses, ascending; those below the upper
// half are left out) are lost when the window closes before the card has been saved again.
QString UpperHalfKeptText(const std::vector<uint32_t>& missing);

// The question before closing while only the window holds card iCard's upper half: the
// card's list item and what the card lacks of it.
QString KeptUpperHalfQuestion(int iCard, const QString& item, const std::vector<uint32_t>& missing);

// Why the save dialog refuses a file name (a read-only file, a folder that does not exist),
// or an empty text when it takes it.
QString SaveTargetRefusal(const QString& fileName);

class TSaveDialog : public QFileDialog {
  Q_OBJECT
 public:
  using QFileDialog::QFileDialog;
  void accept() override;
};

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);

  QPlainTextEdit* LogMemo;
  QWidget* Panel2;
  QComboBox* CardCombo;
  QWidget* ControlPanel;
  QGroupBox* RegisterGroup;
  QLabel* Label1;
  QLineEdit* OffsetEdit;
  QLabel* Label2;
  QLineEdit* DataEdit;
  QPushButton* ReadButton;
  QPushButton* WriteButton;
  QGroupBox* SaveLoadGroup;
  QPushButton* LoadFileButton;
  QPushButton* SaveFileButton;
  QPushButton* LoadCardButton;
  QPushButton* SaveCardButton;
  QPushButton* EnableEraseButton;
  QLabel* UnsavedLabel;
  QPlainTextEdit* Memo1;
  QFileDialog* OpenEm;
  QFileDialog* SaveEm;

  const std::vector<TCardData>& cards() const { return Cards; }

 public slots:
  void FormCreate();
  void CardComboChange();
  void OffsetEditChange();
  void ReadButtonClick();
  void WriteButtonClick();
  void LoadFileButtonClick();
  void SaveFileButtonClick();
  void LoadCardButtonClick();
  void EnableEraseButtonClick();
  void SaveCardButtonClick();

 protected:
  // The modal parts, kept apart so that tests can answer them.
  // The chosen file name, or an empty text when the user cancels.
  virtual QString ExecuteOpenDialog();
  virtual QString ExecuteSaveDialog();
  // The application's standard error box.
  virtual void ShowError(const QString& message);
  // Asks whether to close while only the window holds a card's upper half.
  virtual TCloseAnswer AskBeforeClose(const QString& question);

  // Closing asks nothing whatever the buffers hold; a kept upper half is not lost unasked.
  void closeEvent(QCloseEvent* event) override;

  void resizeEvent(QResizeEvent* event) override;

 private:
  void AppendLog(int iCard, const QString& message);
  void SetUnsaved(int iCard, bool value);
  void ShowLog(int iCard);
  uint32_t SaveToCard(int iCard);
  QString CardItemText(int64_t iBoard, TCardData& card);
  int SelectedCard() const;

  std::vector<TCardData> Cards;
};
