#include "platform/windows/start_child.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace platform::windows;

HANDLE Fake(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// A worker's start is the command line alone: the values the launcher has
// always given, whatever the job, but for the affinity inherited on a
// machine of several processor groups.
TEST(WindowsStartChild, WorkerGivesItsCommandLineAlone) {
  for (const auto& [job, inherit_group] :
       {std::pair{Fake(0), false}, std::pair{Fake(0x40), false}, std::pair{Fake(0x40), true}}) {
    const ChildSetup setup = WorkerSetup(u"C:\\app\\Heatspindle.exe", u"Heatspindle",
                                         {u"core", u"-2147483648"}, job, inherit_group);
    EXPECT_EQ(setup.application, L"C:\\app\\Heatspindle.exe");
    EXPECT_EQ(setup.command_line, L"\"Heatspindle\" core -2147483648");
    EXPECT_TRUE(setup.zeroed_security);
    EXPECT_TRUE(setup.inherit_handles);
    EXPECT_EQ(setup.flags, inherit_group ? static_cast<DWORD>(INHERIT_PARENT_AFFINITY) : 0u);
    EXPECT_FALSE(setup.environment);
    EXPECT_FALSE(setup.standard_handles);
    EXPECT_TRUE(setup.inherited.empty());
    EXPECT_EQ(setup.job, job);
    EXPECT_EQ(setup.job_entry, JobEntry::kAtCreation);
  }
}

TEST(WindowsStartChild, LoadGetsItsGroupEnvironmentAndStandardHandlesAlone) {
  const std::wstring environment(L"A=1\0\0", 5);
  const struct {
    StandardHandles standard;
    std::vector<HANDLE> inherited;
  } cases[] = {
      {{Fake(0x10), Fake(0x20), Fake(0x30)}, {Fake(0x20), Fake(0x10), Fake(0x30)}},
      {{nullptr, Fake(0x20), nullptr}, {Fake(0x20)}},
      {{nullptr, Fake(0x20), Fake(0x30)}, {Fake(0x20), Fake(0x30)}},
  };
  for (const auto& c : cases) {
    for (const bool inherit_group : {false, true}) {
      const ChildSetup setup = LoadSetup(u"C:\\my dir\\Heatspindle.exe", {u"cores", u"all 3", u"", u"a\"b"},
                                         environment, c.standard, Fake(0x40), inherit_group);
      EXPECT_EQ(setup.application, L"C:\\my dir\\Heatspindle.exe");
      EXPECT_EQ(setup.command_line, L"\"C:\\my dir\\Heatspindle.exe\" cores \"all 3\" \"\" \"a\\\"b\"");
      EXPECT_FALSE(setup.zeroed_security);
      EXPECT_TRUE(setup.inherit_handles);
      EXPECT_EQ(setup.flags, static_cast<DWORD>(CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                                                (inherit_group ? INHERIT_PARENT_AFFINITY : 0)));
      EXPECT_EQ(setup.environment, environment);
      ASSERT_TRUE(setup.standard_handles);
      EXPECT_EQ(setup.standard_handles->input, c.standard.input);
      EXPECT_EQ(setup.standard_handles->output, c.standard.output);
      EXPECT_EQ(setup.standard_handles->error, c.standard.error);
      EXPECT_EQ(setup.inherited, c.inherited);
      EXPECT_EQ(setup.job, Fake(0x40));
      EXPECT_EQ(setup.job_entry, JobEntry::kAtCreation);
    }
  }
}

TEST(WindowsStartChild, PlanAddsWhatTheSetupNeeds) {
  const ChildSetup worker =
      WorkerSetup(u"C:\\Heatspindle.exe", u"Heatspindle", {u"core", u"0"}, nullptr, false);
  ChildSetup worker_in_job = worker;
  worker_in_job.job = Fake(0x40);
  const ChildSetup load = LoadSetup(u"C:\\Heatspindle.exe", {}, std::wstring(L"\0\0", 2),
                                    {nullptr, Fake(0x20), nullptr}, Fake(0x40), false);
  ChildSetup load_suspended = load;
  load_suspended.job_entry = JobEntry::kWhileSuspended;
  ChildSetup suspended_alone = worker_in_job;
  suspended_alone.job_entry = JobEntry::kWhileSuspended;
  ChildSetup handles_alone = load;
  handles_alone.job = nullptr;

  constexpr DWORD kPlain = sizeof(STARTUPINFOW);
  constexpr DWORD kExtended = sizeof(STARTUPINFOEXW);
  const struct {
    const char* name;
    const ChildSetup& setup;
    StartPlan plan;
  } cases[] = {
      {"worker", worker, {0, kPlain, 0, false, false, false}},
      {"worker in a job", worker_in_job, {EXTENDED_STARTUPINFO_PRESENT, kExtended, 1, false, true, false}},
      {"load",
       load,
       {CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
            CREATE_UNICODE_ENVIRONMENT,
        kExtended, 2, true, true, false}},
      {"load joining while suspended",
       load_suspended,
       {CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
            CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
        kExtended, 1, true, false, true}},
      {"joining while suspended, nothing else",
       suspended_alone,
       {CREATE_SUSPENDED, kPlain, 0, false, false, true}},
      {"handles without a job",
       handles_alone,
       {CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
            CREATE_UNICODE_ENVIRONMENT,
        kExtended, 1, true, false, false}},
  };
  for (const auto& c : cases) {
    const StartPlan plan = PlanStart(c.setup);
    EXPECT_EQ(plan.flags, c.plan.flags) << c.name;
    EXPECT_EQ(plan.startup_size, c.plan.startup_size) << c.name;
    EXPECT_EQ(plan.attribute_count, c.plan.attribute_count) << c.name;
    EXPECT_EQ(plan.handle_list, c.plan.handle_list) << c.name;
    EXPECT_EQ(plan.job_list, c.plan.job_list) << c.name;
    EXPECT_EQ(plan.assign_job, c.plan.assign_job) << c.name;
  }
}

}  // namespace
