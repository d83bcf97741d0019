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
  const std::u16string negative_sign = platform::CurrentCulture().Signs().negative;
  std::vector<platform::ChildProcess> workers;
  workers.reserve(indices.size());
  for (const std::int32_t index : indices) {
    auto started =
        platform::StartProcess(launcher::kWorkerName, launcher::WorkerArguments(index, negative_sign));
    if (auto* error = std::get_if<platform::OsError>(&started)) {
      // Workers already started keep running; nothing more is started or awaited.
      platform::FailFast(launcher::StartFailureText(platform::CurrentDirectory(), error->message));
    }
    workers.push_back(std::move(std::get<platform::ChildProcess>(started)));
  }
  for (platform::ChildProcess& worker : workers) worker.Wait();
}
