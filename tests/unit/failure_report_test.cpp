// SPDX-License-Identifier: MIT
// The failure report: layout, Windows-1252 bytes, the 1024-byte cut.

#include "frontend/failure_report.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

template <typename Raise>
std::string ReportOf(Raise raise, const char* module = "kestrova_lph330t_1") {
  try {
    raise();
  } catch (const Exception& failure) {
    return FailureReport(failure, module, 0x4A2Fu);
  }
  ADD_FAILURE() << "nothing was raised";
  return "";
}

TEST(FailureReport, ConversionFailure) {
  EXPECT_EQ(ReportOf([] { RaiseConvertError("7.5"); }),
            "Exception EConvertError dans le module kestrova_lph330t_1 \xE0 00004A2F.\n"
            "'7.5' n'est pas une valeur en virgule flottante correcte.");
}

TEST(FailureReport, FloatingPointFailures) {
  EXPECT_EQ(ReportOf([] { RaiseInvalidOp(); }, "kestrova_lph330t_3.exe"),
            "Exception EInvalidOp dans le module kestrova_lph330t_3.exe \xE0 00004A2F.\n"
            "Op\xE9ration en virgule flottante incorrecte.");
  EXPECT_EQ(ReportOf([] { RaiseOverflow(); }),
            "Exception EOverflow dans le module kestrova_lph330t_1 \xE0 00004A2F.\n"
            "D\xE9"
            "bordement en virgule flottante.");
  EXPECT_EQ(ReportOf([] { RaiseZeroDivide(); }),
            "Exception EZeroDivide dans le module kestrova_lph330t_1 \xE0 00004A2F.\n"
            "Division par z\xE9ro en virgule flottante.");
}

// The message as it stands after the first line of the report.
std::string SecondLine(const std::string& report) { return report.substr(report.find('\n') + 1); }

TEST(FailureReport, TheClosingPeriodIsAddedOnlyWhereMissing) {
  EXPECT_EQ(SecondLine(ReportOf([] { RaiseConvertError("x."); })),
            "'x.' n'est pas une valeur en virgule flottante correcte.");
  EXPECT_EQ(SecondLine(ReportOf([] { throw EConvertError("done.", 0); })), "done.");
  EXPECT_EQ(SecondLine(ReportOf([] { throw EConvertError("", 0); })), "");
}

TEST(FailureReport, IsCutAfter1024Bytes) {
  std::string argument(2000, '9');
  std::string report = ReportOf([&] { RaiseConvertError(argument); });
  EXPECT_EQ(report.size(), 1024u);
  EXPECT_EQ(SecondLine(report).substr(0, 5), "'9999");
}

TEST(FailureKinds, FollowTheirBaseChain) {
  EXPECT_THROW(RaiseInvalidOp(), EMathError);
  EXPECT_THROW(RaiseOverflow(), EExternal);
  EXPECT_THROW(RaiseZeroDivide(), EMathError);
  EXPECT_THROW(RaiseConvertError("x"), Exception);
  try {
    RaiseConvertError("x");
  } catch (const EExternal&) {
    ADD_FAILURE() << "a conversion failure is no processor fault";
  } catch (const EConvertError&) {
  }
}

TEST(FailureKinds, RecordTheRaisingCode) {
  try {
    RaiseOverflow();
  } catch (const Exception& failure) {
    EXPECT_NE(failure.CodeAddress(), 0u);
  }
}

}  // namespace
}  // namespace kestrova
