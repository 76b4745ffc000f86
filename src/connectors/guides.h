// What agents are told about their connectors: a fixed guide for each of
// fourteen well-known apps (what it can do, its read and change tools, a
// quick start and recipes), the "connected apps" section of every agent's
// chat prompt, and the text and names of the connector skill files the
// scaffolder writes for guided connectors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/registry.h"

namespace connectors {

struct connectorRecipe {
  std::string Title;
  std::vector<std::string> Steps;
};

struct connectorGuide {
  std::string ID;
  std::string Label;
  std::string Can;  // lower case, no final full stop
  std::string QuickStart;
  std::vector<std::string> ReadTools;
  std::vector<std::string> WriteTools;
  std::vector<connectorRecipe> Recipes;
};

// The fourteen guides, in table order.
const std::vector<connectorGuide>& connectorGuides();
// The guide key of a Google service ("drive" -> "google-drive"); none for
// another service.
std::optional<std::string> googleServiceGuideKey(std::string_view service);

// The connector's guide: by its Google service, else by its catalogue id,
// else (without a catalogue id) by its server key.
const connectorGuide* guideFor(const ScaffoldConnector& c);

// A Google service's tool names with the given read-only mark, sorted; the
// Google connector tools install it. None installed: no tools.
using GoogleToolNamesFunc = std::function<std::vector<std::string>(const std::string& service, bool read_only)>;
void SetGoogleToolNames(GoogleToolNamesFunc f);

// The connector's read tools (read) or the tools that send or change
// something (!read), unprefixed: a Google connector's from its service, any
// other's from its guide; none without a guide.
std::vector<std::string> connectorToolNames(bool read, const ScaffoldConnector& c);
// The prefix the agent program gives the connector's tools.
std::string connectorToolPrefix(std::string_view runtime, std::string_view slug, const ScaffoldConnector& c);
// The name, with " · " and the Google account when the name lacks it.
std::string connectorDisplayName(const ScaffoldConnector& c);

// The section for an agent without connected apps.
std::string NoConnectedAppsSection();
// The recorded agent's section; the "none" section without a record.
std::string connectedAppsFor(const std::string& agent_id, const std::string& slug);
std::string ConnectedAppsSection(std::string_view runtime, std::string_view slug, const ConnectorList& connectors);
std::string connectedAppLine(std::string_view runtime, std::string_view slug, const ScaffoldConnector& c);

// "kv-<slug key>-<server key>", shortened with a digest suffix past 64
// bytes.
std::string ConnectorSkillName(std::string_view slug, const ScaffoldConnector& c);
ConnectorList connectorSkillsFor(const ConnectorList& connectors);
std::vector<std::string> ConnectorSkillNames(std::string_view slug, const ConnectorList& connectors);
// The SKILL.md of a guided connector; its front matter carries the line
// kConnectorSkillMarker + agent id, by which pruning knows its owner.
std::string ConnectorSkillBody(std::string_view agent_id, std::string_view runtime, std::string_view slug,
                               const ScaffoldConnector& c);
inline constexpr std::string_view kConnectorSkillMarker = "kelvane-connector-skill-of: ";
std::string toolList(std::string_view prefix, const std::vector<std::string>& tools);

}  // namespace connectors
