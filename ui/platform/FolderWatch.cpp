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
  alignas(inotify_event) std::array<char, 4096> events{};
  bool any = false;
  bool gone = false;
  ssize_t size = 0;
  while ((size = ::read(descriptor_, events.data(), events.size())) > 0) {
    any = true;
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      gone = gone || (event->mask & IN_IGNORED);
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  if (any && !gather_.isActive()) gather_.start();
  if (!gone) return;
  // The folder itself went: a folder opened again by its name is watched
  // anew. The notifier is in the middle of telling of it, and goes after.
  notifier_->setEnabled(false);
  notifier_.release()->deleteLater();
  ::close(descriptor_);
  descriptor_ = -1;
  directory_.clear();
}
