#pragma once
// The engine's records: the project document, the settings document and the request bodies, with the
// identifier and timestamp helpers, the narration order and the editor presets.

#include "models/ids.hpp"
#include "models/project_records.hpp"
#include "models/record.hpp"
#include "models/request_records.hpp"
#include "models/settings_records.hpp"
