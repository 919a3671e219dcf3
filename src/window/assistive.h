// How the window speaks to assistive technology and to the keyboard: what a
// screen reader finds on the accessibility bus (AT-SPI, through Qt's
// bridge), what it is told without asking, and how the window grows with the
// desktop's fonts.
//
// How it works. A factory of accessible interfaces gives the window the role
// of a frame, the status line a status bar whose name and text are the
// line's text, and the two buttons their access keys. The status line sends
// every change as a text change; what the operator must hear when it comes
// ("Upgrade OK", an error line, why a port was refused, the no-answer advice)
// is said once by a notification that appears inside the status bar and
// never takes the focus. The engine's pauses (BlockingPause) answer the
// screen reader's questions and nothing else: Qt's D-Bus thread posts each
// question to the bridge's objects on the window's thread, and only those
// objects' posted calls are delivered while the pause lasts.
#pragma once

#include <QIcon>
#include <QKeySequence>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QString>

namespace molta {

// Installs the window's accessible interfaces (once per process).
void InstallAccessibleFactory();

// The status line: a status bar whose accessible name and text are the
// line's text. Each change goes out as a text change.
class TStatusLine : public QStatusBar {
  Q_OBJECT
 public:
  explicit TStatusLine(QWidget* parent);

  // Says `text` once to a screen reader, without taking the focus: a
  // notification inside the status bar appears with it. It stands until the
  // line changes or the next announcement.
  void Announce(const QString& text);
  // The last announcement, "" once the line has changed since.
  QString Announced() const;

 private:
  QString shown_;    // the line's text as last sent
  QWidget* notice_;  // the notification, zero-sized: nothing is drawn
};

// A push button with a glyph. Its keyboard focus is drawn as a dotted frame
// inside it, unlike the default button's frame; its access key (Alt and a
// letter) presses it without any letter of the caption underlined.
class TBitBtn : public QPushButton {
  Q_OBJECT
 public:
  TBitBtn(const QIcon& glyph, const QString& caption, const QKeySequence& accessKey,
          QWidget* parent);
  QKeySequence AccessKey() const { return accessKey_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QKeySequence accessKey_;
};

// How much the window grows with the desktop's fonts: the fonts' dots per
// inch over the 96 the layout is drawn for, 1 if they are not larger. (The
// desktop's scale factor grows the window by itself; this is the larger font
// without it.)
double FontGrowth(const QWidget* window);

// `glyph`, drawn at `drawn`, as a picture of the size `grown` on `on`.
QPixmap GrownGlyph(const QIcon& glyph, QSize drawn, QSize grown, const QWidget& on);

// Grows `window` and every control on it by `factor`: positions, sizes and
// glyphs, each edge rounded, so neighbours stay neighbours.
void GrowLayout(QWidget* window, double factor);

// Waits `ms` on the window's thread, answering the screen reader's questions
// meanwhile and running nothing else: no timer, no serial event, no input,
// no queued call of MOLTA's own.
void PauseAnsweringAssistiveTechnology(int ms);

}  // namespace molta
