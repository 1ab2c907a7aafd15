// Loads previews on a thread of its own, so that the window's thread only
// takes events and paints. One load runs at a time, and a newer one ends it:
// its decoder stops at its next row or scan and gives its memory back before
// the newer one starts, and what the ended load would have reported is
// dropped. Knows nothing of widgets; the caller decides what to show.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/Picture.h"

class TPreviewLoader : public QObject {
  Q_OBJECT

 public:
  using Accept = std::function<void(TPicture& picture)>;
  using Refuse = std::function<void(const QString& message)>;
  // Runs on the loading thread before each decode, with the load's stop flag.
  using Seam = std::function<void(const QByteArray& path, const std::atomic<bool>& stop)>;

  explicit TPreviewLoader(QObject* parent = nullptr);
  ~TPreviewLoader() override;

  // Loads the region of the file at `path` (bytes, see TGraphic) that
  // `visible` device pixels show, ending the load in progress. Once it is
  // done, `accept` or `refuse` runs on this object's thread, unless Start or
  // Stop was called again before.
  void Start(const QByteArray& path, QSize visible, Accept accept, Refuse refuse);
  // Ends the load in progress; it reports nothing.
  void Stop();
  // True from Start until the load is reported or ended.
  bool Busy() const { return current_ != nullptr; }

  // For tests: a decode slowed or held back at will.
  void SetSeam(Seam seam) { seam_ = std::move(seam); }

 signals:
  void BusyChanged(bool busy);

 private:
  struct Load;
  void run(const std::shared_ptr<Load>& load);
  void report(const std::shared_ptr<Load>& load);

  QThread thread_;
  // Lives on thread_: loads are queued to it, and so run one at a time.
  std::unique_ptr<QObject> worker_;
  std::shared_ptr<Load> current_;
  Seam seam_;
};
