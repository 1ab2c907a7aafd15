// Tells when names come and go in one folder, as other programs add, remove
// or rename files there. The kernel's inotify watch is set up on a thread of
// its own, since finding the folder may wait on a drive that does not
// answer; the events are read on the window's thread, which reading them
// never holds up, and gathered: one Changed for a burst of them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <memory>

class QSocketNotifier;

class TFolderWatch : public QObject {
  Q_OBJECT

 public:
  // Changes within this time of the first one are told together.
  static constexpr int GatherMilliseconds = 100;

  explicit TFolderWatch(QObject* parent = nullptr);
  ~TFolderWatch() override;

  // Watches `directory` from now on, and no other folder.
  void Watch(const QByteArray& directory);

 signals:
  void Changed();

 private:
  void stop();
  void adopt(int descriptor);
  void readEvents();

  QByteArray directory_;
  unsigned generation_ = 0;
  int descriptor_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer gather_;
};
