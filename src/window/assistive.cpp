#include "assistive.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QShortcut>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace molta {

namespace {

// The main window: a frame, named by its title (Qt's own interface for a
// plain widget window says "filler").
class FrameAccessible : public QAccessibleWidget {
 public:
  explicit FrameAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
};

// The status line: its name and its text are the line's text.
class StatusLineAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit StatusLineAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StatusBar) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return Line();
    return QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  // Read-only text, no caret and no selection.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return Line().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(Line().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  QString Line() const { return static_cast<const QStatusBar*>(object())->currentMessage(); }
};

// What a screen reader is told without asking: a notification.
class NoticeAccessible : public QAccessibleWidget {
 public:
  explicit NoticeAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}
};

// "Start!" and "Exit": push buttons whose press has the access key as its
// key binding.
class BitBtnAccessible : public QAccessibleWidget {
 public:
  explicit BitBtnAccessible(TBitBtn* b) : QAccessibleWidget(b, QAccessible::PushButton) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && Button()->accessibleName().isEmpty()) return Button()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.defaultButton = Button()->isDefault();
    s.pressed = Button()->isDown();
    return s;
  }
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    // Pressed as a click would be, after the current event: never inside a
    // pause of the engine's.
    if (action == pressAction()) {
      if (Button()->isEnabled()) Button()->animateClick();
      return;
    }
    QAccessibleWidget::doAction(action);
  }
  QStringList keyBindingsForAction(const QString& action) const override {
    if (action == pressAction()) return {Button()->AccessKey().toString(QKeySequence::NativeText)};
    return QAccessibleWidget::keyBindingsForAction(action);
  }

 private:
  TBitBtn* Button() const { return static_cast<TBitBtn*>(object()); }
};

// The notification's object name: the factory knows it by that.
constexpr char kNoticeName[] = "molta-status-notice";

QAccessibleInterface* Factory(const QString& key, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  if (key == QLatin1String("molta::TForm1")) return new FrameAccessible(w);
  if (key == QLatin1String("molta::TStatusLine")) return new StatusLineAccessible(w);
  if (key == QLatin1String("molta::TBitBtn")) return new BitBtnAccessible(static_cast<TBitBtn*>(w));
  if (key == QLatin1String("QWidget") && w->objectName() == QLatin1String(kNoticeName))
    return new NoticeAccessible(w);
  return nullptr;
}

int Scaled(int v, double f) {
  return static_cast<int>(std::lround(v * f));
}

}  // namespace

void InstallAccessibleFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(Factory);
    return true;
  }();
  (void)installed;
}

// ---------------------------------------------------------------- TStatusLine

TStatusLine::TStatusLine(QWidget* parent) : QStatusBar(parent), notice_(new QWidget(this)) {
  notice_->setObjectName(kNoticeName);
  notice_->setGeometry(0, 0, 0, 0);
  notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
  notice_->setFocusPolicy(Qt::NoFocus);
  notice_->hide();
  connect(this, &QStatusBar::messageChanged, this, [this](const QString& text) {
    // Qt says the name changed; the text that went and the one that came
    // are said too, so a reader that keeps the text has it.
    if (QAccessible::isActive()) {
      QAccessibleTextUpdateEvent changed(this, 0, shown_, text);
      QAccessible::updateAccessibility(&changed);
    }
    shown_ = text;
    notice_->hide();
  });
}

void TStatusLine::Announce(const QString& text) {
  // Hidden and shown again, so the same words said twice are heard twice.
  notice_->hide();
  notice_->setAccessibleName(text);
  notice_->show();
}

QString TStatusLine::Announced() const {
  return notice_->isVisible() ? notice_->accessibleName() : QString();
}

// ---------------------------------------------------------------- TBitBtn

TBitBtn::TBitBtn(const QIcon& glyph, const QString& caption, const QKeySequence& accessKey,
                 QWidget* parent)
    : QPushButton(glyph, caption, parent), accessKey_(accessKey) {
  auto* key = new QShortcut(accessKey, this);
  key->setContext(Qt::WindowShortcut);
  connect(key, &QShortcut::activated, this, [this] {
    if (!isEnabled()) return;
    setFocus(Qt::ShortcutFocusReason);
    click();
  });
}

void TBitBtn::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  if (!hasFocus()) return;
  // A dotted frame round the glyph and caption, as far inside the button as
  // the layout's 4 pixels between them.
  QPainter p(this);
  QPen pen(palette().color(QPalette::ButtonText));
  pen.setStyle(Qt::DotLine);
  pen.setWidth(std::max(1, height() / 25));
  p.setPen(pen);
  const int in = std::max(3, Scaled(4, height() / 25.0));
  p.drawRect(rect().adjusted(in, in, -in - 1, -in - 1));
}

// ---------------------------------------------------------------- growing

double FontGrowth(const QWidget* window) {
  const double f = window->logicalDpiY() / 96.0;
  return f > 1.0 ? f : 1.0;
}

QPixmap GrownGlyph(const QIcon& glyph, QSize drawn, QSize grown, const QWidget& on) {
  // QIcon never draws a picture larger than its largest: the sharpest one
  // (twice the size it is drawn at) is scaled to the new size instead.
  const qreal ratio = on.devicePixelRatioF();
  QPixmap pm =
      glyph.pixmap(drawn, 2.0).scaled(grown * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  pm.setDevicePixelRatio(ratio);
  return pm;
}

void GrowLayout(QWidget* window, double factor) {
  if (factor <= 1.0) return;
  const auto grow = [factor](const QRect& r) {
    const int left = Scaled(r.left(), factor), top = Scaled(r.top(), factor);
    return QRect(left, top, Scaled(r.left() + r.width(), factor) - left,
                 Scaled(r.top() + r.height(), factor) - top);
  };
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isWindow()) continue;
    w->setGeometry(grow(w->geometry()));
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->icon().isNull()) {
      const QSize grown(Scaled(b->iconSize().width(), factor),
                        Scaled(b->iconSize().height(), factor));
      b->setIcon(QIcon(GrownGlyph(b->icon(), b->iconSize(), grown, *b)));
      b->setIconSize(grown);
    }
  }
  window->setFixedSize(Scaled(window->width(), factor), Scaled(window->height(), factor));
}

// ---------------------------------------------------------------- the pause

void PauseAnsweringAssistiveTechnology(int ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  // Qt's bridge serves the accessibility bus from these objects (the tree
  // of accessibles and its cache); the D-Bus thread posts each call to them
  // as a meta-call event. Those events, for those objects only, are all
  // this thread delivers until the pause is over.
  // Looked up once the bridge is up (it has connected to the bus, so Qt's
  // D-Bus lock, held while a connection is being made, is free), and kept.
  static std::vector<QPointer<QObject>> servers;
  const bool onWindowThread = QCoreApplication::instance() &&
                              QThread::currentThread() == QCoreApplication::instance()->thread();
  if (!onWindowThread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  const bool gone = std::none_of(servers.begin(), servers.end(),
                                 [](const QPointer<QObject>& s) { return !s.isNull(); });
  if (gone && QAccessible::isActive()) {
    servers.clear();
    const QDBusConnection bus(QStringLiteral("a11y"));
    if (bus.isConnected()) {
      for (const char* path : {"/org/a11y/atspi/accessible", "/org/a11y/atspi/cache"})
        if (QObject* o = bus.objectRegisteredAt(QLatin1String(path))) servers.emplace_back(o);
    }
  }
  if (servers.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  // Looked at every 10 ms: a question waits that long at most.
  constexpr auto kLook = std::chrono::milliseconds(10);
  for (;;) {
    for (const QPointer<QObject>& s : servers)
      if (s) QCoreApplication::sendPostedEvents(s, QEvent::MetaCall);
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kLook));
  }
}

}  // namespace molta
