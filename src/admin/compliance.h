#pragma once
// Privacy-law texts of the maker's edition: a data-rights (GDPR) and a California (CCPA)
// section appended to the privacy page, and a cookie notice with two footer links. Kept in
// cache/compliance_settings.json beside config.json, loaded once, handed out as copies.
// The partner edition reads nothing, shows nothing and refuses saves.
#include <optional>
#include <string>
#include <string_view>

#include "core/page_data.h"
#include "platform/result.h"

namespace admin {

struct ComplianceSettings {
  bool Enabled = false;
  std::string GDPRLink;
  std::string GDPRTitle;
  std::string GDPRBody;
  std::string CCPALink;
  std::string CCPATitle;
  std::string CCPABody;
  std::string CookieTitle;
  std::string CookieBody;

  // Each string field blank after trimming takes the default's value.
  ComplianceSettings withDefaultsFilled(const ComplianceSettings& d) const;
};

std::string complianceSettingsPath();
// The translation of key when the pack has one (not blank, not the key), else def.
std::string complianceT(std::string_view key, std::string_view def);
// The default record in the current locale, disabled.
ComplianceSettings packagedComplianceDefaults();
ComplianceSettings loadComplianceFromDisk();
// A copy of the record in memory (loaded on first use).
ComplianceSettings LoadComplianceSettings();
// Fills, sanitises the bodies, validates, writes the file and reloads it.
platform::Result<void> SaveComplianceSettings(ComplianceSettings s);
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdprLink, std::string_view gdprTitle,
                                                   std::string_view gdprBody, std::string_view ccpaLink,
                                                   std::string_view ccpaTitle, std::string_view ccpaBody,
                                                   std::string_view cookieTitle, std::string_view cookieBody);

// The page hook: footer links and cookie notice of an enabled record.
core::CompliancePublicView CompliancePublicViewForTemplate();

std::string StripCompliancePrivacySections(std::string_view html);
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s);
// Strips both sections, then appends the enabled ones.
std::string ApplyComplianceToPrivacyBody(std::string_view body);

// Forgets the loaded record; with a value, acts as that edition (true = partner) until
// called again without one. For tests: the edition is otherwise fixed when building.
void resetComplianceForTest(std::optional<bool> partnerEdition = std::nullopt);

}  // namespace admin
