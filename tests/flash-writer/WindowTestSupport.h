// Shared pieces of the window suites: a window whose modal parts the test answers, and the
// flash patterns the simulated cards hold.
#pragma once

#include <QFile>
#include <QStringList>
#include <QtTest>
#include <cstdint>
#include <vector>

#include "FileTestSupport.h"
#include "FlashTrace.h"
#include "MainUnit.h"
#include "kestrin-sim/control.h"

namespace window_test {

using file_test::ReadAll;
using file_test::WriteAll;

// The window with its dialogs and error box answered by the test.
class TestForm : public TMainForm {
 public:
  QStringList openAnswers;  // taken one per dialog; none left: cancelled
  QStringList saveAnswers;
  QStringList errors;       // what the error box would have shown
  QList<TCloseAnswer> closeAnswers;  // taken one per question; none left: stay
  bool askTheBox = false;            // the window's own box answers instead
  QStringList questions;             // asked before closing

  const TCardData& card(int i) const { return cards().at(size_t(i)); }

 protected:
  QString ExecuteOpenDialog() override {
    return openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
  }
  QString ExecuteSaveDialog() override {
    return saveAnswers.isEmpty() ? QString() : saveAnswers.takeFirst();
  }
  void ShowError(const QString& message) override { errors << message; }
  TCloseAnswer AskBeforeClose(const QString& question) override {
    questions << question;
    if (askTheBox) return TMainForm::AskBeforeClose(question);
    return closeAnswers.isEmpty() ? TCloseAnswer::Stay : closeAnswers.takeFirst();
  }
};

using flash_test::AreaOf;
using flash_test::Pattern;

inline QByteArray Bytes(const TFlashBuf& buf) {
  return QByteArray(reinterpret_cast<const char*>(buf.data()), qsizetype(buf.size()));
}

// The user picks card i in the list.
inline void SelectCard(TMainForm& form, int i) {
  form.CardCombo->setCurrentIndex(i);
  emit form.CardCombo->activated(i);
}

// The user types a text into an edit.
inline void Type(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  edit->del();
  QTest::keyClicks(edit, text);
}

inline QString Crlf(const QStringList& lines) {
  QString log;
  for (const QString& line : lines) log += line + QStringLiteral("\r\n");
  return log;
}

}  // namespace window_test
