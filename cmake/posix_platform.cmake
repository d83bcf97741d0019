# The POSIX platform layer (Linux), and ICU's headers.
find_package(PkgConfig REQUIRED)
# ICU's headers only: its libraries are loaded when they are needed (culture.cc).
pkg_check_modules(ICU REQUIRED icu-uc icu-i18n)
target_sources(heatspindle_platform PRIVATE
  src/platform/posix/affinity.cc
  src/platform/posix/clock.cc
  src/platform/posix/machine_checks.cc
  src/platform/posix/processor_rules.cc
  src/platform/posix/console.cc
  src/platform/posix/culture.cc
  src/platform/posix/culture_factory.cc
  src/platform/posix/launch_rules.cc
  src/platform/posix/culture_rules.cc
  src/platform/posix/pass_page.cc
  src/platform/posix/process.cc
  src/platform/posix/processor_count.cc
  src/platform/posix/processors.cc
  src/platform/posix/random.cc
  src/platform/posix/start_child.cc
  src/platform/posix/stop_requests.cc
  src/platform/posix/support.cc
  src/platform/posix/vdso_random.cc
  # What only heatspindle-soak calls: the load's start and end, and its watch.
  src/platform/posix/load_process.cc
  src/platform/posix/output_path.cc
  src/platform/posix/run_identity.cc
  src/platform/posix/kernel_files.cc
  src/platform/posix/load_watch.cc
  src/platform/posix/machine_rules.cc
  src/platform/posix/sensor_rules.cc
  src/platform/posix/topology_rules.cc
  src/platform/posix/watch_rules.cc
  src/platform/posix/disturbance_rules.cc
)
target_include_directories(heatspindle_platform SYSTEM PRIVATE ${ICU_INCLUDE_DIRS})
target_link_libraries(heatspindle_platform PUBLIC ${CMAKE_DL_LIBS})
set(HEATSPINDLE_ENTRY src/front_end/main_posix.cc)
set(HEATSPINDLE_SOAK_ENTRY src/soak/app/main_posix.cc)
