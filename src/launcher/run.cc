#include <algorithm>
#include <numeric>
#include <variant>

#include "launcher/worker_arguments.h"
#include "platform/culture.h"
#include "platform/process.h"
#include "program.h"

void Program::Run(std::int32_t count) {
  std::vector<std::int32_t> indices(static_cast<std::size_t>(count));
  std::iota(indices.begin(), indices.end(), 0);
  Run(indices);
}

void Program::Run(const std::vector<std::int32_t>& indices) {
  // The culture's number format is read only when a negative index needs its
  // sign, and under a portable locale without the culture library.
  const bool any_negative = std::ranges::any_of(indices, [](std::int32_t index) { return index < 0; });
  const std::u16string negative_sign = any_negative ? platform::CurrentNumberSigns().negative : u"-";
  std::vector<platform::ChildProcess> workers;
  workers.reserve(indices.size());
  for (const std::int32_t index : indices) {
    auto started =
        platform::StartProcess(launcher::kWorkerName, launcher::WorkerArguments(index, negative_sign));
    if (auto* error = std::get_if<platform::OsError>(&started)) {
      // Nothing more is started or awaited; the workers already started end
      // with this process.
      platform::FailFast(launcher::StartFailureText(platform::CurrentDirectory(), error->message));
    }
    workers.push_back(std::move(std::get<platform::ChildProcess>(started)));
    // Workers that rejected their index have ended by now or soon: let go of
    // them at once, so that a long list costs no more than its live workers.
    platform::ChildProcess::ReleaseEnded(workers);
  }
  for (platform::ChildProcess& worker : workers) worker.Wait();
}
