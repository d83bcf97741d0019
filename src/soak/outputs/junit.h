#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "soak/outputs/output.h"
#include "soak/rules/result.h"

namespace soak {

/// The soak as JUnit XML, for CI systems: one <testsuite> (its name the
/// soak's mode arguments, the host, the counts, the soak's running time and
/// its start in UTC) with one <testcase> per processor, named as CpuName
/// names it. A failing processor has a <failure> (its first reason the
/// message, every reason the text); one of a soak cut short (INCOMPLETE) an
/// <error> with the reason, so that it never reads as passed; the rules not
/// judged are told in its <system-out>, and do not fail it. The thresholds
/// and the figures are <properties> of the suite and of each case. A soak
/// before this one that ended without a verdict at the same report path is
/// one more case, "previous soak": a <failure> where the machine restarted,
/// an <error> where that soak was killed. ASCII, every text escaped.
std::string JunitXml(const SoakResult& result);

/// The JUnit XML of a soak that did not run: one case, "soak", with an
/// <error> of the reason (its type usage_error, could_not_run or stopped),
/// so that a CI dashboard shows it failed; the previous soak's case as above.
std::string JunitNotRunXml(const NotRun& not_run);

/// The JUnit XML, written to `path` when the soak ends.
std::unique_ptr<Output> MakeJunitOutput(std::string_view option, const std::string& path);

}  // namespace soak
