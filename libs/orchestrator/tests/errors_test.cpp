/*
 * Pins the exact text OrchestratorError renders for its variants and checks that is<> reports
 * which variant is held. Messages are compared whole, so any rewording shows up here.
 */
#include "taluvo/orchestrator/errors.hpp"

#include <gtest/gtest.h>

namespace {

using taluvo::orchestrator::OrchestratorError;

TEST(OrchestratorError, DisplayTexts) {
  const std::pair<OrchestratorError, std::string_view> cases[] = {
      {OrchestratorError::runtime("boom: x"), "boom: x"},
      {OrchestratorError{OrchestratorError::ReplyDropped{"register"}},
       "orchestrator dropped register reply"},
      {OrchestratorError{OrchestratorError::ReplyLost{}}, "orchestrator dropped reply"},
      {OrchestratorError{OrchestratorError::ChannelClosed{}}, "orchestrator channel closed"},
      {OrchestratorError::missing_supervisor(),
       "host-process engine unavailable: ProcessSupervisor not configured"},
      {OrchestratorError::no_runtime("silo 'a' has no runtime"), "silo 'a' has no runtime"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.to_string(), want);
  EXPECT_TRUE(OrchestratorError::missing_supervisor().is<OrchestratorError::EngineUnavailable>());
}

TEST(OrchestratorError, FromAppErrorKeepsItsText) {
  taluvo::core::AppError app = taluvo::core::AppError::validation("bad input here");
  // The conversion from AppError is implicit and lands in the Runtime variant. Comparing with
  // app.to_string() instead of the literal keeps the check valid even if AppError adds its own
  // prefix to the message.
  OrchestratorError e = app;
  EXPECT_TRUE(e.is<OrchestratorError::Runtime>());
  EXPECT_EQ(e.to_string(), app.to_string());
}

}  // namespace
