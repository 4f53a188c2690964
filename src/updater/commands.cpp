#include "updater/commands.hpp"

#include "config/app_context.hpp"
#include "updater/updater.hpp"

namespace kw::updater {

runtime::Task<commands::CommandResult> check_for_updates(commands::Invocation in) {
  auto updater = make_updater(in.shell()->context());
  if (!updater) co_return fail(fill(kUpdaterErrorText, updater.error()));
  // The job borrows from this frame, which outlives it; GCC 12 mishandles
  // lambdas that own strings inside a co_await expression.
  auto job = runtime::run_blocking([&updater] { return check(*updater); });
  auto update = co_await job;
  if (!update) co_return fail(fill(kUpdateCheckFailedText, update.error()));
  if (!*update) co_return json(nullptr);
  co_return json((*update)->version);
}

}  // namespace kw::updater
