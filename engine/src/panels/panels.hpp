#pragma once
// The chapter picture routes of the main route table: panel upload, import, reorder and delete; raw page
// upload, import and delete; previews of stored pictures; the context picture of a matched panel.
//
// Every change of a chapter's panels or raw pages renumbers the list, drops the chapter's matches and all
// that was built on them, saves the project and answers with it. Image work runs on the CPU pool, one file
// at a time, while the request holds its project's write lock; a request that fails part-way removes the
// files it had already stored, and raw page files that a change drops are deleted only after the save.

#include <string>
#include <vector>

#include "api/assembly.hpp"
#include "models/project_records.hpp"
#include "panels/storage.hpp"

namespace kelvo::panels {

/// Adds the routes at their rows of `a.routes`. Needs `a.config.store`.
void register_routes(api::Assembly& a);

/// Puts the stored pages behind the chapter's raw pages (or in place of all of them with `replace`),
/// renumbers the pages 1 to n and drops the chapter's matches. Returns the disk paths of the pages it
/// dropped, for deletion once the project is saved. Changes the record in memory only.
std::vector<std::string> set_raw_pages(models::Chapter& chapter, const std::vector<PageFile>& stored, bool replace);

}  // namespace kelvo::panels
