#include "soak/outputs/live.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/full_screen.h"
#include "soak/outputs/live_view.h"
#include "soak/outputs/print.h"
#include "soak/outputs/status_line.h"

namespace soak {
namespace {

// How long the view's thread waits for a key before it looks for a new frame.
constexpr int kKeyWaitMs = 100;

class Live final : public Output {
 public:
  explicit Live(std::unique_ptr<Output> fallback) : fallback_(std::move(fallback)) {}
  ~Live() override { Close(); }

  std::optional<std::string> Start(const SoakResult& before_reading) override {
    platform::LeaveResizesToTheView();
    // Taken in the view's thread, which the rest of the view's calls come
    // from, while this one waits.
    std::promise<bool> taken;
    std::future<bool> told = taken.get_future();
    view_ = std::thread([this, taken = std::move(taken)]() mutable { Run(taken); });
    if (!told.get()) {
      view_.join();
      showing_ = false;
      return fallback_->Start(before_reading);
    }
    return std::nullopt;
  }

  void Started(const SoakStart& start) override {
    if (!showing_ && !closed_) fallback_->Started(start);
  }

  void Interval(const std::vector<IntervalFigures>& rows) override {
    if (closed_) return;
    if (!showing_) return fallback_->Interval(rows);
    const std::lock_guard lock(mutex_);
    frame_.interval = rows;
  }

  void Progressed(const Progress& progress) override {
    if (closed_) return;
    if (!showing_) return fallback_->Progressed(progress);
    const std::lock_guard lock(mutex_);
    frame_.progress = progress;
    fresh_ = true;
  }

  void FellShort(const Shortfall& shortfall) override {
    if (closed_) return;
    if (!showing_) return fallback_->FellShort(shortfall);
    shortfalls_.push_back(ShortfallLine(shortfall));
  }

  bool WantsSoFar() const override { return showing_ || (!closed_ && fallback_->WantsSoFar()); }

  void SoFar(const SoakResult& so_far) override {
    if (closed_) return;
    if (!showing_) return fallback_->SoFar(so_far);
    const std::lock_guard lock(mutex_);
    frame_.result = so_far;
    fresh_ = true;
  }

  void Stopped() override {
    if (closed_) return;
    if (!showing_) return fallback_->Stopped();
    Close();
  }

  std::optional<std::string> Finish(const SoakResult& result) override {
    Close();
    return fallback_->Finish(result);
  }

  std::optional<std::string> EndEarly(const NotRun& not_run) override {
    Close();
    return fallback_->EndEarly(not_run);
  }

 private:
  // The view's thread: takes the terminal, draws each new frame and after
  // each key or change of size, and gives the terminal back when told to end.
  void Run(std::promise<bool>& taken) {
    std::unique_ptr<platform::FullScreen> screen = platform::FullScreen::Take();
    taken.set_value(screen != nullptr);
    if (!screen) return;
    ViewSettings settings;
    bool draw = true;
    while (!ending_) {
      if (!draw) {
        const std::lock_guard lock(mutex_);
        draw = fresh_;
      }
      if (draw) {
        LiveFrame frame;
        {
          const std::lock_guard lock(mutex_);
          frame = frame_;
          fresh_ = false;
        }
        settings.columns = screen->Columns();
        settings.rows = screen->Rows();
        settings.unicode = screen->Unicode();
        const Screen drawn = DrawView(frame, settings);
        std::vector<platform::Tint> tints;
        tints.reserve(drawn.marks.size());
        for (const Mark& mark : drawn.marks)
          tints.push_back({.row = mark.row, .column = mark.column, .tone = static_cast<int>(mark.state)});
        screen->Show(drawn.lines, tints);
        draw = false;
      }
      switch (screen->Wait(kKeyWaitMs)) {
        case platform::ScreenEvent::kQuit:
          platform::RequestOperatorStop();
          break;
        case platform::ScreenEvent::kSort:
          settings.order =
              settings.order == ListOrder::kWorstFirst ? ListOrder::kByCpu : ListOrder::kWorstFirst;
          draw = true;
          break;
        case platform::ScreenEvent::kKeys:
          settings.keys_shown = !settings.keys_shown;
          draw = true;
          break;
        case platform::ScreenEvent::kResized:
          draw = true;
          break;
        case platform::ScreenEvent::kNone:
          break;
      }
    }
  }

  // Ends the view and gives the terminal back, then tells who fell short.
  void Close() {
    if (!view_.joinable()) return;
    ending_ = true;
    view_.join();
    showing_ = false;
    closed_ = true;
    for (const std::string& line : shortfalls_) PrintLines(line);
    shortfalls_.clear();
  }

  std::unique_ptr<Output> fallback_;
  std::thread view_;
  // The view shows; else the fallback has the soak, or (closed) nothing does.
  bool showing_ = true;
  bool closed_ = false;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  LiveFrame frame_;
  bool fresh_ = true;
  std::vector<std::string> shortfalls_;
};

}  // namespace

std::unique_ptr<Output> MakeLiveOutput(std::unique_ptr<Output> fallback) {
  return std::make_unique<Live>(std::move(fallback));
}

}  // namespace soak
