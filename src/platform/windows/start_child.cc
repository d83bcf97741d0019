#include "platform/windows/start_child.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/windows/launch_rules.h"

namespace platform::windows {
namespace {

// The exit code of a child ended before its first instruction.
constexpr UINT kNeverRan = 1;

// The attribute list of a start, null when its plan has none; it holds the
// handles it points to for its life, as the system reads them from there.
class AttributeList {
 public:
  AttributeList(const ChildSetup& setup, const StartPlan& plan) : handles_(setup.inherited), job_(setup.job) {
    if (plan.attribute_count == 0) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, plan.attribute_count, 0, &size);
    buffer_ = std::make_unique<std::byte[]>(size);
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (InitializeProcThreadAttributeList(list, plan.attribute_count, 0, &size) == FALSE) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if ((plan.handle_list &&
         UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) ||
        (plan.job_list && UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_,
                                                    sizeof job_, nullptr, nullptr) == FALSE)) {
      error_ = GetLastError();
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  /// Why a planned list is missing; 0 when it is not.
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  HANDLE job_;
  std::unique_ptr<std::byte[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

Started Failed(DWORD error) {
  Started failed;
  failed.error = error;
  return failed;
}

}  // namespace

StartPlan PlanStart(const ChildSetup& setup) {
  StartPlan plan;
  plan.handle_list = !setup.inherited.empty();
  plan.job_list = setup.job != nullptr && setup.job_entry == JobEntry::kAtCreation;
  plan.assign_job = setup.job != nullptr && setup.job_entry == JobEntry::kWhileSuspended;
  plan.attribute_count = (plan.handle_list ? 1 : 0) + (plan.job_list ? 1 : 0);
  plan.flags = setup.flags;
  if (plan.attribute_count > 0) plan.flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (setup.environment) plan.flags |= CREATE_UNICODE_ENVIRONMENT;
  if (plan.assign_job) plan.flags |= CREATE_SUSPENDED;
  plan.startup_size = plan.attribute_count > 0 ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  return plan;
}

ChildSetup WorkerSetup(std::u16string_view application, std::u16string_view name,
                       const std::vector<std::u16string>& arguments, HANDLE job, bool inherit_group) {
  ChildSetup setup;
  setup.application = Wide(application);
  setup.command_line = Wide(CommandLine(name, arguments));
  setup.zeroed_security = true;
  if (inherit_group) setup.flags = INHERIT_PARENT_AFFINITY;
  setup.job = job;
  return setup;
}

ChildSetup LoadSetup(std::u16string_view path, const std::vector<std::u16string>& arguments,
                     std::wstring environment, const StandardHandles& standard, HANDLE job,
                     bool inherit_group) {
  std::vector<std::u16string> quoted;
  quoted.reserve(arguments.size());
  for (const std::u16string& argument : arguments) quoted.push_back(QuotedArgument(argument));
  ChildSetup setup;
  setup.application = Wide(path);
  setup.command_line = Wide(CommandLine(path, quoted));
  // The console's events are the soak's to hear, not the load's: Ctrl+C,
  // Ctrl+Break and the window's closing would reach every process on it and
  // end the load before the soak took its last sample. A process group of
  // its own keeps Ctrl+C alone away; a console of its own, without a window
  // (CREATE_NO_WINDOW), keeps them all, and the workers share it with their
  // launcher. DETACHED_PROCESS would not do: each worker, a console program
  // started by one without a console, would open a window of its own.
  setup.flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | (inherit_group ? INHERIT_PARENT_AFFINITY : 0);
  setup.environment = std::move(environment);
  setup.standard_handles = standard;
  for (const HANDLE handle : {standard.output, standard.input, standard.error}) {
    if (handle != nullptr) setup.inherited.push_back(handle);
  }
  setup.job = job;
  return setup;
}

Started StartChild(const ChildSetup& setup) {
  const StartPlan plan = PlanStart(setup);
  const AttributeList attributes(setup, plan);
  if (plan.attribute_count > 0 && attributes.get() == nullptr) return Failed(attributes.error());

  SECURITY_ATTRIBUTES security{};
  SECURITY_ATTRIBUTES* const records = setup.zeroed_security ? &security : nullptr;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = plan.startup_size;
  if (setup.standard_handles) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = setup.standard_handles->input;
    startup.StartupInfo.hStdOutput = setup.standard_handles->output;
    startup.StartupInfo.hStdError = setup.standard_handles->error;
  }
  startup.lpAttributeList = attributes.get();
  std::wstring command_line = setup.command_line;
  std::optional<std::wstring> environment = setup.environment;
  PROCESS_INFORMATION created{};
  if (CreateProcessW(setup.application.c_str(), command_line.data(), records, records,
                     setup.inherit_handles ? TRUE : FALSE, plan.flags,
                     environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo,
                     &created) == FALSE) {
    return Failed(GetLastError());
  }
  Started started;
  started.process = Owned(created.hProcess);
  started.thread = Owned(created.hThread);
  started.id = created.dwProcessId;
  if (plan.assign_job) {
    if (AssignProcessToJobObject(setup.job, created.hProcess) == FALSE) {
      // A child that would run outside its job is not started.
      const DWORD error = GetLastError();
      TerminateProcess(created.hProcess, kNeverRan);
      return Failed(error);
    }
    ResumeThread(created.hThread);
  }
  return started;
}

}  // namespace platform::windows
