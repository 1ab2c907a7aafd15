#include "platform/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>

#include "platform/DriveWait.h"

namespace {

// What changes the names a folder holds, and the folder's own going.
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// An inotify descriptor made and watching on a thread of its own; closed
// unless the window takes it.
struct Descriptor {
  int value = -1;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
};

}  // namespace

TFolderWatch::TFolderWatch(QObject* parent) : QObject(parent) {
  gather_.setSingleShot(true);
  gather_.setInterval(GatherMilliseconds);
  connect(&gather_, &QTimer::timeout, this, &TFolderWatch::Changed);
}

TFolderWatch::~TFolderWatch() { stop(); }

void TFolderWatch::Watch(const QByteArray& directory) {
  if (directory == directory_) return;
  stop();
  directory_ = directory;
  const unsigned generation = ++generation_;
  auto made = std::make_shared<Descriptor>();
  DriveWait::Start(
      [directory, made] {
        const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor < 0) return;
        made->value = descriptor;
        if (::inotify_add_watch(descriptor, directory.constData(), kNameEvents) < 0) {
          ::close(descriptor);
          made->value = -1;
        }
      },
      this,
      [this, generation, made] {
        if (generation != generation_ || made->value < 0) return;
        adopt(made->value);
        made->value = -1;
      });
}

void TFolderWatch::stop() {
  notifier_.reset();
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  directory_.clear();
  gather_.stop();
}

void TFolderWatch::adopt(int descriptor) {
  descriptor_ = descriptor;
  notifier_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TFolderWatch::readEvents);
}

void TFolderWatch::readEvents() {
  std::array<char, 4096> events{};
  bool any = false;
  while (::read(descriptor_, events.data(), events.size()) > 0) any = true;
  if (any && !gather_.isActive()) gather_.start();
}
