#include "platform/PreviewLoader.h"

#include <exception>
#include <utility>

#include "platform/DriveWait.h"

struct TPreviewLoader::Load {
  QByteArray path;
  QSize visible;
  Accept accept;
  Refuse refuse;
  Seam seam;
  std::atomic<bool> stop{false};
  // Written on the loading thread before the report is queued, read after.
  TPicture picture;
  QString error;
  bool failed = false;
};

TPreviewLoader::TPreviewLoader(QObject* parent) : QObject(parent), worker_(new QObject) {
  thread_.setObjectName(QStringLiteral("preview"));
  worker_->moveToThread(&thread_);
  thread_.start();
}

// Says nothing of the load it ends: whoever listens may be going as well.
TPreviewLoader::~TPreviewLoader() {
  if (current_) current_->stop = true;
  thread_.quit();
  thread_.wait();
}

void TPreviewLoader::Start(const QByteArray& path, QSize visible, Accept accept, Refuse refuse) {
  if (current_) current_->stop = true;
  const bool wasBusy = Busy();
  current_ = std::make_shared<Load>();
  current_->path = path;
  current_->visible = visible;
  current_->accept = std::move(accept);
  current_->refuse = std::move(refuse);
  current_->seam = seam_;
  QMetaObject::invokeMethod(
      worker_.get(), [this, load = current_] { run(load); }, Qt::QueuedConnection);
  if (!wasBusy) emit BusyChanged(true);
}

void TPreviewLoader::Stop() {
  if (!current_) return;
  current_->stop = true;
  current_.reset();
  emit BusyChanged(false);
}

// On the loading thread. A load ended before its turn never opens its file.
void TPreviewLoader::run(const std::shared_ptr<Load>& load) {
  if (load->stop) return;
  const DriveWait::TOutstanding reading;
  try {
    if (load->seam) load->seam(load->path, load->stop);
    load->picture.LoadFromFile(load->path, load->visible, &load->stop);
  } catch (const ELoadStopped&) {
    return;
  } catch (const std::exception& error) {
    load->error = QString::fromUtf8(error.what());
    load->failed = true;
  }
  QMetaObject::invokeMethod(
      this, [this, load] { report(load); }, Qt::QueuedConnection);
}

// A load that a newer one or Stop overtook while its report was queued is
// dropped here, failure included.
void TPreviewLoader::report(const std::shared_ptr<Load>& load) {
  if (load != current_) return;
  current_.reset();
  emit BusyChanged(false);
  if (load->failed)
    load->refuse(load->error);
  else
    load->accept(load->picture);
}
