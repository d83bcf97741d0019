#include "soak/outputs/csv.h"

#include <cerrno>
#include <cstdint>

#include "platform/output_path.h"
#include "soak/outputs/output_file.h"
#include "soak/rules/format.h"

namespace soak {
namespace {

template <typename T, typename Format>
std::string Field(const std::optional<T>& value, Format format) {
  return value ? format(*value) : std::string();
}

std::string Share(double value) { return FixedText(value, 4); }

class CsvOutput final : public Output {
 public:
  CsvOutput(std::string_view option, std::string path) : option_(option), path_(std::move(path)) {}

  std::optional<std::string> Open() override {
    auto error = file_.Open(option_, path_);
    Put(CsvHeader() + "\n");
    return error;
  }
  void Interval(const std::vector<IntervalFigures>& rows) override;
  std::optional<std::string> Finish(const SoakResult& /*result*/) override { return file_.Close(error_); }
  // Nothing ran: the header alone, no row of an earlier soak.
  std::optional<std::string> EndEarly(const NotRun& /*not_run*/) override {
    return WriteOutput(option_, path_, CsvHeader() + "\n");
  }

 private:
  void Put(const std::string& text);

  std::string option_, path_;
  StreamedOutput file_;
  int error_ = 0;            // the errno of the first write that failed (nothing is written after it)
  std::uint64_t whole_ = 0;  // the bytes of the header and the rows written whole
};

void CsvOutput::Interval(const std::vector<IntervalFigures>& rows) {
  std::string text;
  for (const IntervalFigures& row : rows) text += CsvRow(row) + "\n";
  Put(text);
}

void CsvOutput::Put(const std::string& text) {
  std::FILE* const file = file_.get();
  if (file == nullptr || error_ != 0) return;
  errno = 0;
  // Written at once: a soak that is killed keeps every interval written so far.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
    error_ = errno != 0 ? errno : EIO;
    // A full disk takes part of a row: cut back to the last whole one, so
    // that no torn row reads as a figure.
    platform::CutBack(file, whole_);
    return;
  }
  whole_ += text.size();
}

}  // namespace

std::string CsvHeader() {
  return "t_s,cpu,workers_running,pinned,busy,cpu_busy,steal,iowait,passes_per_s,temperature_c,frequency_mhz,"
         "throttle_count";
}

std::string CsvRow(const IntervalFigures& row) {
  const auto one_decimal = [](double value) { return FixedText(value, 1); };
  return FixedText(row.t_s, 3) + "," + std::to_string(row.cpu) + "," + std::to_string(row.workers_running) +
         "," + (row.pinned ? "1" : "0") + "," + Field(row.busy, Share) + "," + Field(row.cpu_busy, Share) +
         "," + Field(row.steal, Share) + "," + Field(row.iowait, Share) + "," +
         Field(row.passes_per_s, one_decimal) + "," + Field(row.temperature_c, one_decimal) + "," +
         Field(row.frequency_mhz, one_decimal) + "," +
         Field(row.throttle_count, [](std::uint64_t count) { return std::to_string(count); });
}

std::unique_ptr<Output> MakeCsvOutput(std::string_view option, const std::string& path) {
  return std::make_unique<CsvOutput>(option, path);
}

}  // namespace soak
