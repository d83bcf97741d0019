#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// How a machine-check source writes its records.
enum class MachineCheckFormat {
  kTraceEvent,  // Linux: `mce:mce_record` lines of a trace instance's trace_pipe (trace clock "mono")
  kKernelLog,   // Linux: the kernel log's lines (/dev/kmsg)
  kWheaEvent,   // Windows: WHEA-Logger events, as XML
};

/// The machine-check records that the OS logs from the moment it is opened
/// on: Linux reads them from a trace instance of its own (`mce:mce_record`),
/// else from the kernel log; Windows subscribes to the WHEA-Logger's events.
/// Reading what came costs one non-blocking read (Windows: a wait of no
/// time) while nothing did. The instance goes with the object.
class MachineCheckSource {
 public:
  MachineCheckSource();
  MachineCheckSource(const MachineCheckSource&) = delete;
  MachineCheckSource& operator=(const MachineCheckSource&) = delete;
  ~MachineCheckSource();

  /// Why no record can be read here ("not root", no tracefs, no log), or nothing.
  const std::optional<std::string>& Unavailable() const { return unavailable_; }
  MachineCheckFormat Format() const { return format_; }
  /// The CPU's vendor as CPUID names it ("GenuineIntel"), or empty.
  const std::string& Vendor() const { return vendor_; }
  /// Windows: the APIC ID of each processor index (read with CPUID on that
  /// processor); Linux: empty (a record names its kernel CPU).
  const std::vector<std::uint32_t>& ApicIds() const { return apic_ids_; }

  /// The records' lines (or events) that came since the last call.
  std::vector<std::string> Take();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<std::string> unavailable_;
  MachineCheckFormat format_ = MachineCheckFormat::kTraceEvent;
  std::string vendor_;
  std::vector<std::uint32_t> apic_ids_;
};

}  // namespace platform
