#pragma once

// The one way this program starts a process on Windows: one CreateProcessW
// with the values of a ChildSetup, for the launcher's workers and the soak's
// load alike. Always with an application name, in this process's current
// directory.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/support.h"

namespace platform::windows {

/// The standard handles a child is given (STARTF_USESTDHANDLES).
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

/// How a child enters its job.
enum class JobEntry {
  kAtCreation,      // PROC_THREAD_ATTRIBUTE_JOB_LIST: no moment outside it
  kWhileSuspended,  // created suspended, assigned, then resumed: it runs no instruction outside it
};

/// What CreateProcessW is given, and the job the child joins.
struct ChildSetup {
  std::wstring application;   // the file started: never searched for
  std::wstring command_line;  // copied for each start: CreateProcessW may write to it
  // One SECURITY_ATTRIBUTES with every field zero for both the process and
  // the thread; else none (null) for both. Default security and handles that
  // are not inheritable either way.
  bool zeroed_security = false;
  bool inherit_handles = true;
  DWORD flags = 0;  // the flags of the start's own choice; PlanStart adds those its setup needs
  std::optional<std::wstring> environment;  // a UTF-16 environment block; none: this process's
  std::optional<StandardHandles> standard_handles;
  // When not empty, the only handles the child inherits
  // (PROC_THREAD_ATTRIBUTE_HANDLE_LIST); else every inheritable one.
  std::vector<HANDLE> inherited;
  HANDLE job = nullptr;  // the job the child joins; none when null
  JobEntry job_entry = JobEntry::kAtCreation;
};

/// How a setup is given to CreateProcessW.
struct StartPlan {
  DWORD flags = 0;            // the creation flags
  DWORD startup_size = 0;     // the start-up information's size field
  DWORD attribute_count = 0;  // entries of the attribute list; none when 0
  bool handle_list = false;   // the list holds `inherited`
  bool job_list = false;      // the list holds `job`
  bool assign_job = false;    // the child is assigned to `job` while suspended, then resumed
};

/// The setup's flags with EXTENDED_STARTUPINFO_PRESENT and a STARTUPINFOEXW
/// when it has an attribute (a handle list, a job at creation), else a plain
/// STARTUPINFOW; CREATE_UNICODE_ENVIRONMENT with an environment block;
/// CREATE_SUSPENDED for a job joined while suspended.
StartPlan PlanStart(const ChildSetup& setup);

/// A launcher's worker: its command line alone (`name` between quotes, then
/// `arguments`), zeroed security records, inherited handles, creation flags
/// 0 (INHERIT_PARENT_AFFINITY alone with `inherit_group`), and no
/// environment, standard handles or handle list of its own; `job`, when not
/// null, joined at creation.
ChildSetup WorkerSetup(std::u16string_view application, std::u16string_view name,
                       const std::vector<std::u16string>& arguments, HANDLE job, bool inherit_group);

/// The soak's load: `path` between quotes, then each argument quoted as the
/// C runtime splits it; a console of its own without a window, in a process
/// group of its own, which no key and no closing reaches; `environment`;
/// `standard` handles, and only those inherited; `job` joined at creation;
/// INHERIT_PARENT_AFFINITY with `inherit_group`.
ChildSetup LoadSetup(std::u16string_view path, const std::vector<std::u16string>& arguments,
                     std::wstring environment, const StandardHandles& standard, HANDLE job,
                     bool inherit_group);

/// A start's outcome: the child's handles and id, or null handles and the
/// error code of what failed (the attribute list, the creation, the job's
/// assignment, after which the child is ended before it ran).
struct Started {
  Owned process{};
  Owned thread{};
  DWORD id = 0;
  DWORD error = 0;
};

/// Starts `setup` as PlanStart plans it.
Started StartChild(const ChildSetup& setup);

}  // namespace platform::windows
