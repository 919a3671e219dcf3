// Helpers for tests of the window: readable Qt values, waiting on the
// event loop, and answering the window's modal boxes.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <ostream>

// Readable values in GoogleTest's messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << 'x' << s.height(); }

namespace molta::test {

// Runs the event loop until `done` holds or `timeoutMs` passes; returns
// done(). Sleeps in the loop between events (a 5 ms timer wakes it to look
// again), so waiting costs no CPU that the program under test could miss.
inline bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  QTimer look;
  look.start(5);
  while (!done() && t.elapsed() < timeoutMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return done();
}

// When the next message box opens, hands it to `answer` (which must close
// it), polling from the event loop that the box itself runs.
inline void OnNextMessageBox(std::function<void(QMessageBox*)> answer) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, answer] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (!box->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      answer(box);
    }
  });
  poll->start();
}

// The button of a box whose text is `text`, or nullptr.
inline QAbstractButton* ButtonNamed(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace molta::test
