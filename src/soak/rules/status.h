#pragma once

namespace soak {

/// The soak's exit statuses.
inline constexpr int kPassed = 0;       // every processor passed
inline constexpr int kFellShort = 1;    // a processor fell short
inline constexpr int kUsage = 2;        // the command line is wrong; nothing was started
inline constexpr int kCouldNotRun = 3;  // the load could not be run: refused, or not started
inline constexpr int kIncomplete = 4;   // stopped, or the load ended, before its time; none failed until then
inline constexpr int kOutputFailed = 5;  // an output could not be written; the verdict was still printed

/// The status of a soak that ran: its verdict's (kPassed, kFellShort or
/// kIncomplete), unless an output failed, which wins over all but kFellShort.
constexpr int CombineStatus(int verdict_status, bool output_failed) {
  return output_failed && verdict_status != kFellShort ? kOutputFailed : verdict_status;
}

}  // namespace soak
