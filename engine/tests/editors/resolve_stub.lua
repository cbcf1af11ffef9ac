-- A stand-in for DaVinci Resolve's scripting object: runs the script named by arg[1] and prints every call
-- it makes, one per line. With the environment variable NO_PROJECT set, no project is open.
local function record(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring(select(i, ...)) end
  print(table.concat(parts, " "))
end

local pool = {}
function pool:ImportTimelineFromFile(file, options)
  record("ImportTimelineFromFile", file, "importSourceClips=" .. tostring(options.importSourceClips),
         "sourceClipsPath=" .. options.sourceClipsPath)
  return { name = "imported" }
end
function pool:ImportMedia(list) record("ImportMedia", table.unpack(list)) return {} end

local project = {}
function project:GetMediaPool() return pool end
function project:SetCurrentTimeline(timeline) record("SetCurrentTimeline", timeline.name) return true end

local manager = {}
function manager:GetCurrentProject()
  if os.getenv("NO_PROJECT") then return nil end
  return project
end

resolve = {}
function resolve:GetProjectManager() return manager end
function resolve:OpenPage(page) record("OpenPage", page) return true end

dofile(arg[1])
