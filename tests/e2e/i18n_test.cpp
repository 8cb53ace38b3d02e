// The built-in translations in the real web view: the language from local storage, the cookie
// (kept by the shell's cookie script) and the system's languages; t(); both built-in pages in
// Spanish. One home over four starts, so that cookies are seen to outlive a run or end with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// One start of the shell in `home` with the system language `language`; answers the page's
// report after letting local storage reach the disk.
json run_phase(const Display& display, const ShellHome& home, const fs::path& site, const std::string& language,
               int phase) {
  auto env = home.env(display, site);
  env["LANGUAGE"] = language;
  std::string n = std::to_string(phase);
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / ("out" + n + ".txt"), home.dir() / ("err" + n + ".txt"));
  auto report = wait_for_report(display, 60s);
  if (!report) {
    ADD_FAILURE() << "phase " << phase << " never reported: " << slurp(home.startup_log());
    return json();
  }
  if (phase == 2) {
    fs::path shots = fs::path(VT_BINARY).parent_path() / "e2e-artifacts";
    fs::create_directories(shots);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(display.screenshot(shots / "builtin-pages-es-MX.png"));
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shell.stop(), 0);
  return *report;
}

}  // namespace

TEST(BuiltinTranslations, LanguageChoiceTranslateAndBothPagesInSpanish) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("i18n", home.dir() / "site") / "app";
  install_report_script(site);

  json one = run_phase(display, home, site, "fr_FR", 1);
  ASSERT_EQ(one["phase"], 1) << one.dump();
  EXPECT_EQ(one["languages"], json({"fr-FR"}));
  EXPECT_EQ(one["storageOverCookie"], "es-MX");
  EXPECT_EQ(one["frameLang"], "es-MX");
  EXPECT_EQ(one["frameCookie"], "vt_lang=en");  // the top frame's cookie, seen in the frame
  EXPECT_EQ(one["cookieEs"], "es-MX");
  EXPECT_EQ(one["cookieUpper"], "es-MX");
  EXPECT_EQ(one["cookieArgentina"], "es-MX");
  EXPECT_EQ(one["cookieBadEncoding"], "en");  // no value, then fr-FR, then the fallback
  EXPECT_EQ(one["storedDeSkipped"], "en");
  EXPECT_EQ(one["storedBlankEn"], "en");

  json two = run_phase(display, home, site, "fr_FR", 2);
  ASSERT_EQ(two["phase"], 2) << two.dump();
  EXPECT_EQ(two["t"], json({
                          {"es1", "El código vence en 1 minuto."},
                          {"es5", "El código vence en 5 minutos."},
                          {"en0", "The code works for 0 more minutes."},
                          {"en1", "The code works for 1 more minute."},
                          {"enNoFill", "The code works for {n} more minutes."},
                          {"missing", "no.such.key"},
                          {"unusedFill", "The code ran out before it was approved. Ask for a new one."},
                      }));
  EXPECT_EQ(two["pages"]["account"],
            json({"es-MX", "Inicia sesión en brevan.veltrane.com",
                  "Esta ventana solo funciona dentro de la app de escritorio de Veltrane."}));
  EXPECT_EQ(two["pages"]["carry"], json({"es-MX", "Preparando Veltrane Brevan"}));
  EXPECT_EQ(two["cookieAtEnd"], "vt_lang=es; session=1");

  // A new run: the lasting cookie is still there, the session cookie is not.
  json three = run_phase(display, home, site, "fr_FR", 3);
  ASSERT_EQ(three["phase"], 3) << three.dump();
  EXPECT_EQ(three["cookie"], "vt_lang=es");
  EXPECT_EQ(three["fromLastingCookie"], "es-MX");

  // Neither storage nor cookie: the system's language.
  json four = run_phase(display, home, site, "es_MX:en", 4);
  ASSERT_EQ(four["phase"], 4) << four.dump();
  EXPECT_EQ(four["cookie"], "");
  EXPECT_EQ(four["languages"], json({"es-MX"}));
  EXPECT_EQ(four["fromLanguages"], "es-MX");
}
