-- A stand-in for DaVinci Resolve's scripting object: runs the script named by arg[1] and prints every call
-- it makes, one per line. Each object offers only functions of Resolve's published scripting API and fails
-- on any other. With the environment variable NO_PROJECT set, no project is open.
local function record(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring(select(i, ...)) end
  print(table.concat(parts, " "))
end

local function api(kind, methods)
  return setmetatable(methods, {
    __index = function(_, name) error(kind .. "." .. tostring(name) .. " is not in Resolve's scripting API", 2) end,
  })
end

local subtitle_tracks = 0
local timeline = api("Timeline", {})
function timeline:GetTrackCount(kind)
  record("GetTrackCount", kind)
  return kind == "subtitle" and subtitle_tracks or 1
end
function timeline:AddTrack(kind)
  record("AddTrack", kind)
  if kind == "subtitle" then subtitle_tracks = subtitle_tracks + 1 end
  return true
end
function timeline:GetStartFrame() return 86400 end
function timeline:GetEndFrame() return 86400 + 150 end

local srt = api("MediaPoolItem", {})
function srt:GetName() return "captions" end

local pool = api("MediaPool", {})
function pool:ImportTimelineFromFile(file, options)
  record("ImportTimelineFromFile", file, "importSourceClips=" .. tostring(options.importSourceClips),
         "sourceClipsPath=" .. options.sourceClipsPath)
  return timeline
end
function pool:ImportMedia(list)
  record("ImportMedia", table.unpack(list))
  return { srt }
end
function pool:AppendToTimeline(list)
  for _, info in ipairs(list) do
    record("AppendToTimeline", info.mediaPoolItem:GetName(), "startFrame=" .. info.startFrame,
           "endFrame=" .. info.endFrame, "trackIndex=" .. info.trackIndex, "recordFrame=" .. info.recordFrame)
  end
  return list
end

local project = api("Project", {})
function project:GetMediaPool() return pool end
function project:SetCurrentTimeline(t) record("SetCurrentTimeline", t == timeline) return true end

local manager = api("ProjectManager", {})
function manager:GetCurrentProject()
  if os.getenv("NO_PROJECT") then return nil end
  return project
end

resolve = api("Resolve", {})
function resolve:GetProjectManager() return manager end
function resolve:OpenPage(page) record("OpenPage", page) return true end

dofile(arg[1])
