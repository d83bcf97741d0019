# The Win32 platform layer and a static, Unicode-entry Heatspindle.exe.
target_sources(heatspindle_platform PRIVATE
  src/platform/windows/affinity.cc
  src/platform/windows/clock.cc
  src/platform/windows/machine_checks.cc
  src/platform/windows/console.cc
  src/platform/windows/console_rules.cc
  src/platform/windows/culture.cc
  src/platform/windows/culture_factory.cc
  src/platform/windows/job.cc
  src/platform/windows/launch_rules.cc
  src/platform/windows/pass_page.cc
  src/platform/windows/path_rules.cc
  src/platform/windows/process.cc
  src/platform/windows/processor_count.cc
  src/platform/windows/processor_records.cc
  src/platform/windows/processor_rules.cc
  src/platform/windows/processors.cc
  src/platform/windows/random.cc
  src/platform/windows/session.cc
  src/platform/windows/start_child.cc
  src/platform/windows/stop_requests.cc
  src/platform/windows/support.cc
  # What only heatspindle-soak calls: the load's start and end, and its watch.
  src/platform/windows/load_process.cc
  src/platform/windows/output_path.cc
  src/platform/windows/run_identity.cc
  src/platform/windows/load_watch.cc
  src/platform/windows/watch_rules.cc
)
target_compile_definitions(heatspindle_platform PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(heatspindle_platform PUBLIC bcrypt wevtapi)
if(MINGW)
  add_link_options(-static)  # no MinGW runtime DLL beside the .exe
endif()
set(HEATSPINDLE_ENTRY src/front_end/main_windows.cc)
set(HEATSPINDLE_SOAK_ENTRY src/soak/app/main_windows.cc)
