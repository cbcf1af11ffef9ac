// Generated from the engine's API description (src/lib/openapi.json) by tools/gen-api-types.mjs; do not edit.
// Regenerate with: cd frontend && npm run gen:api (with the engine built).
// Veltrane 0.1.0, OpenAPI 3.1.0

export interface PanelMatch {
  page_id: string;
  top: number;
  bottom: number;
  left: number;
  right: number;
  score: number;
}

export interface Panel {
  id: string;
  order: number;
  filename: string;
  path: string;
  file_path: string;
  match: PanelMatch | null;
}

export interface RawPage {
  id: string;
  order: number;
  filename: string;
  path: string;
  file_path: string;
  width: number;
  height: number;
}

export interface Character {
  name: string;
  role: string | null;
  description: string | null;
  story: string | null;
  aliases: string[];
  appears_in: number[];
}

export interface PanelBeat {
  panel_order: number;
  description: string;
}

export interface Analysis {
  genre_detected: string;
  story_summary: string;
  characters: Character[];
  beats: PanelBeat[];
}

export interface ScriptSegment {
  id: string;
  panel_order: number | null;
  panel_orders: number[];
  text: string;
  duration: number;
  audio_filename: string | null;
  source_text: string | null;
  origin: string;
  sequence: number | null;
  source_panel_orders: number[];
  edit_reason: string;
  event_id: string;
}

export interface VideoInfo {
  filename: string;
  path: string;
  duration: number;
}

export interface Chapter {
  id: string;
  number: number;
  title: string;
  genre_module: string;
  status: string;
  progress: number;
  error: string | null;
  panels: Panel[];
  raw_pages: RawPage[];
  strip_width: number;
  match_state: string;
  match_progress: number;
  match_error: string;
  analysis: Analysis | null;
  analysis_source: string;
  cloud_panel_keys: string[];
  segments: ScriptSegment[];
  script_mode: "standard" | "editorial";
  standard_segments: ScriptSegment[];
  editorial_segments: ScriptSegment[];
  editorial_report: Record<string, unknown>;
  editorial_stale: boolean;
  editorial_stage: string;
  video: VideoInfo | null;
  export_path: string;
  export_target: string;
  resolve_script: string;
  export_warnings: string[];
  created_at: string;
  updated_at: string;
}

export interface Autopilot {
  state: string;
  started_at: string;
  finished_at: string;
  chapter_ids: string[];
  steps: string[];
  plan: Record<string, Record<string, string>>;
  build: boolean;
  redo: boolean;
  lanes: Record<string, Record<string, unknown>>;
  mode: string;
  waiting: Record<string, unknown>;
  done: number;
  total: number;
  error: string;
  log: Record<string, unknown>[];
}

export interface Project {
  id: string;
  title: string;
  genre_module: string;
  editorial_enabled: boolean;
  voice: string;
  tts_model: string;
  cast: Character[];
  story_so_far: string;
  chapters: Chapter[];
  production_status: string;
  production_progress: number;
  production_error: string;
  export_path: string;
  export_video: VideoInfo | null;
  export_target: string;
  resolve_script: string;
  export_warnings: string[];
  export_chapter_ids: string[];
  export_options: Record<string, unknown>;
  motion: Record<string, Record<string, unknown>>;
  full_script: string[];
  autopilot: Autopilot;
  publish: Record<string, unknown>;
  created_at: string;
  updated_at: string;
}

export interface ProjectCreate {
  title: string;
}

export interface ChapterCreate {
  title: string | null;
}

export interface PanelImportRequest {
  paths: string[];
  replace: boolean;
}

export interface PageImportRequest {
  paths: string[];
  replace: boolean;
}

export interface MatchRequest {
  chapter_ids: string[];
}

export interface DistributeRequest {
  paths: string[];
  chapter_ids: string[];
  script_path: string;
  then_run: boolean;
}

export interface ReorderRequest {
  panel_ids: string[];
}

export interface SegmentUpdate {
  id: string;
  text: string;
  panel_order: number | null;
}

export interface ScriptUpdate {
  segments: SegmentUpdate[];
}

export interface EditorialUpdate {
  enabled: boolean;
}

export interface ScriptImportRequest {
  lines: string[];
}

export interface ScriptFileImportRequest {
  path: string;
}

export interface FullScriptRequest {
  path: string;
  text: string;
}

export interface DownloadRequest {
  chapter_id: string | null;
  format: "txt";
}

export interface VoiceRequest {
  only_missing: boolean;
}

export interface MotionUpdate {
  overrides: Record<string, Record<string, unknown>> | null;
  reviewed: boolean | null;
  project_name: string | null;
  output_folder: string | null;
  allow_missing_audio: boolean | null;
  kept_edits: number | null;
}

export interface SceneOverride {
  keyframe: string | null;
  blur: boolean | null;
  intro: string | null;
  outro: string | null;
  transition: string | null;
}

export interface SceneExportRequest {
  target: "capcut" | "resolve";
  project_name: string;
  output_folder: string;
  aspect_ratio: "16:9" | "9:16" | "1:1" | "4:5";
  fps: 24 | 25 | 30 | 60;
  keyframe: string | null;
  subtitles: boolean;
  subtitle_style: Record<string, unknown>;
  scene_overrides: Record<string, SceneOverride>;
  allow_missing_audio: boolean;
  blur_level: number;
  rotation_deg: 0 | 90 | -90 | 180;
  flip_h: boolean;
  watermark: string;
  watermark_position: "bottom-right" | "bottom-left" | "top-right" | "top-left" | "center";
}

export interface BulkChapterSpec {
  title: string;
  genre_module: string | null;
}

export interface BulkChaptersRequest {
  chapters: BulkChapterSpec[];
}

export interface RunRequest {
  chapter_ids: string[];
  analyze: boolean;
  script: boolean;
  voice: boolean;
  only_missing: boolean;
  redo: boolean;
}

export interface ReviewRequest {
  action: "continue" | "redo" | "continue_all";
}

export interface AutopilotRequest {
  chapter_ids: string[];
  redo: boolean;
  build: boolean | null;
}

export interface ProviderRequest {
  api_key: string;
  model: string;
}

export interface PublishUpdate {
  title: string | null;
  description: string | null;
  tags: string | null;
  thumbnail: "none" | "panel" | "file" | null;
  thumbnail_file: string | null;
  privacy: "private" | "unlisted" | "public" | null;
  publish_at: string | null;
  video: string | null;
}

export interface SuwayomiSetupRequest {
  repo: string;
}

export interface SuwayomiDownloadRequest {
  manga_id: number;
  chapter_ids: number[];
}

export interface VoiceImportRequest {
  name: string;
  path: string;
}

export interface VoiceRename {
  name: string;
}

export interface ExportOptions {
  aspect_ratio: "16:9" | "9:16" | "1:1" | "4:5";
  resolution: 720 | 1080;
  fps: 24 | 30 | 60;
  motion: "alternate" | "still" | "zoom_in" | "zoom_out" | "pan_left" | "pan_right" | "pan_up" | "pan_down";
  background: "blur" | "black";
}

export interface ExportDefaults {
  target: "capcut" | "resolve";
  aspect_ratio: "16:9" | "9:16" | "1:1" | "4:5";
  fps: 24 | 25 | 30 | 60;
  output_folder: string;
  subtitles: boolean;
  subtitle_style: Record<string, unknown>;
  blur_level: number;
  rotation_deg: 0 | 90 | -90 | 180;
  flip_h: boolean;
  watermark: string;
  watermark_position: "bottom-right" | "bottom-left" | "top-right" | "top-left" | "center";
  randomize_camera: boolean;
  camera_pool: string[];
  camera_default: string;
  randomize_animation: boolean;
  intro_pool: string[];
  outro_pool: string[];
  intro_default: string;
  outro_default: string;
  transition_pool: string[];
  transition_default: string;
}

export interface SilenceSettings {
  enabled: boolean;
  threshold_db: number;
  min_silence_ms: number;
  keep_ms: number;
}

export interface AutomationSettings {
  mode: "automated" | "supervised";
  build_timeline: boolean;
  overlap_voice: boolean;
}

export interface SuwayomiSettings {
  url: string;
  username: string;
  password: string;
  download_folder: string;
  managed: boolean;
  autostart: boolean;
}

export interface YouTubeTemplates {
  title: string;
  description: string;
  tags: string;
  thumbnail: "none" | "panel" | "file";
  thumbnail_file: string;
}

export interface YouTubeSettings {
  enabled: boolean;
  client_id: string;
  client_secret: string;
  refresh_token: string;
  channel: Record<string, unknown>;
  watch_folder: string;
  privacy: "private" | "unlisted" | "public";
  category_id: string;
  made_for_kids: boolean;
  synthetic_media: boolean;
  templates: YouTubeTemplates;
}

export interface ClonedVoice {
  id: string;
  name: string;
  file: string;
  seconds: number;
  created_at: string;
}

export interface Settings {
  mp4_defaults: ExportOptions;
  voices: ClonedVoice[];
  narration_mode: "generate" | "rewrite";
  export_defaults: ExportDefaults;
  automation: AutomationSettings;
  suwayomi: SuwayomiSettings;
  youtube: YouTubeSettings;
  llm_provider: string;
  llm_model: string;
  gemini_api_key: string;
  openai_api_key: string;
  anthropic_api_key: string;
  ollama_api_key: string;
  ollama_base_url: string;
  claude_cli_path: string;
  codex_cli_path: string;
  tts_engine: string;
  tts_engine_params: Record<string, Record<string, unknown>>;
  tts_engine_keys: Record<string, string>;
  tts_provider: string;
  tts_voice: string;
  tts_model: string;
  silence: SilenceSettings;
}

export interface SettingsUpdate {
  silence: SilenceSettings | null;
  narration_mode: "generate" | "rewrite" | null;
  export_defaults: ExportDefaults | null;
  automation: AutomationSettings | null;
  suwayomi: SuwayomiSettings | null;
  youtube: YouTubeSettings | null;
  llm_provider: string | null;
  llm_model: string | null;
  gemini_api_key: string | null;
  openai_api_key: string | null;
  anthropic_api_key: string | null;
  ollama_api_key: string | null;
  ollama_base_url: string | null;
  claude_cli_path: string | null;
  codex_cli_path: string | null;
  tts_engine: string | null;
  tts_engine_params: Record<string, Record<string, unknown>> | null;
  tts_engine_keys: Record<string, string> | null;
  tts_provider: string | null;
  tts_voice: string | null;
  tts_model: string | null;
  mp4_defaults: ExportOptions | null;
}

export interface HTTPValidationError {
  detail: ValidationError[];
}

export interface ValidationError {
  loc: (string | number)[];
  msg: string;
  type: string;
}

/** ProjectCreate in a request body: the fields the engine requires, and any of the others. */
export interface ProjectCreateBody {
  title: string;
}

/** ChapterCreate in a request body: the fields the engine requires, and any of the others. */
export interface ChapterCreateBody {
  title?: string | null;
}

/** PanelImportRequest in a request body: the fields the engine requires, and any of the others. */
export interface PanelImportRequestBody {
  paths: string[];
  replace?: boolean;
}

/** PageImportRequest in a request body: the fields the engine requires, and any of the others. */
export interface PageImportRequestBody {
  paths: string[];
  replace?: boolean;
}

/** MatchRequest in a request body: the fields the engine requires, and any of the others. */
export interface MatchRequestBody {
  chapter_ids?: string[];
}

/** DistributeRequest in a request body: the fields the engine requires, and any of the others. */
export interface DistributeRequestBody {
  paths: string[];
  chapter_ids?: string[];
  script_path?: string;
  then_run?: boolean;
}

/** ReorderRequest in a request body: the fields the engine requires, and any of the others. */
export interface ReorderRequestBody {
  panel_ids: string[];
}

/** SegmentUpdate in a request body: the fields the engine requires, and any of the others. */
export interface SegmentUpdateBody {
  id: string;
  text: string;
  panel_order?: number | null;
}

/** ScriptUpdate in a request body: the fields the engine requires, and any of the others. */
export interface ScriptUpdateBody {
  segments: SegmentUpdateBody[];
}

/** EditorialUpdate in a request body: the fields the engine requires, and any of the others. */
export interface EditorialUpdateBody {
  enabled: boolean;
}

/** ScriptImportRequest in a request body: the fields the engine requires, and any of the others. */
export interface ScriptImportRequestBody {
  lines: string[];
}

/** ScriptFileImportRequest in a request body: the fields the engine requires, and any of the others. */
export interface ScriptFileImportRequestBody {
  path: string;
}

/** FullScriptRequest in a request body: the fields the engine requires, and any of the others. */
export interface FullScriptRequestBody {
  path?: string;
  text?: string;
}

/** DownloadRequest in a request body: the fields the engine requires, and any of the others. */
export interface DownloadRequestBody {
  chapter_id?: string | null;
  format: "txt";
}

/** VoiceRequest in a request body: the fields the engine requires, and any of the others. */
export interface VoiceRequestBody {
  only_missing?: boolean;
}

/** MotionUpdate in a request body: the fields the engine requires, and any of the others. */
export interface MotionUpdateBody {
  overrides?: Record<string, Record<string, unknown>> | null;
  reviewed?: boolean | null;
  project_name?: string | null;
  output_folder?: string | null;
  allow_missing_audio?: boolean | null;
  kept_edits?: number | null;
}

/** SceneOverride in a request body: the fields the engine requires, and any of the others. */
export interface SceneOverrideBody {
  keyframe?: string | null;
  blur?: boolean | null;
  intro?: string | null;
  outro?: string | null;
  transition?: string | null;
}

/** SceneExportRequest in a request body: the fields the engine requires, and any of the others. */
export interface SceneExportRequestBody {
  target?: "capcut" | "resolve";
  project_name?: string;
  output_folder?: string;
  aspect_ratio?: "16:9" | "9:16" | "1:1" | "4:5";
  fps?: 24 | 25 | 30 | 60;
  keyframe?: string | null;
  subtitles?: boolean;
  subtitle_style?: Record<string, unknown>;
  scene_overrides?: Record<string, SceneOverrideBody>;
  allow_missing_audio?: boolean;
  blur_level?: number;
  rotation_deg?: 0 | 90 | -90 | 180;
  flip_h?: boolean;
  watermark?: string;
  watermark_position?: "bottom-right" | "bottom-left" | "top-right" | "top-left" | "center";
}

/** BulkChapterSpec in a request body: the fields the engine requires, and any of the others. */
export interface BulkChapterSpecBody {
  title?: string;
  genre_module?: string | null;
}

/** BulkChaptersRequest in a request body: the fields the engine requires, and any of the others. */
export interface BulkChaptersRequestBody {
  chapters: BulkChapterSpecBody[];
}

/** RunRequest in a request body: the fields the engine requires, and any of the others. */
export interface RunRequestBody {
  chapter_ids?: string[];
  analyze?: boolean;
  script?: boolean;
  voice?: boolean;
  only_missing?: boolean;
  redo?: boolean;
}

/** ReviewRequest in a request body: the fields the engine requires, and any of the others. */
export interface ReviewRequestBody {
  action?: "continue" | "redo" | "continue_all";
}

/** AutopilotRequest in a request body: the fields the engine requires, and any of the others. */
export interface AutopilotRequestBody {
  chapter_ids?: string[];
  redo?: boolean;
  build?: boolean | null;
}

/** ProviderRequest in a request body: the fields the engine requires, and any of the others. */
export interface ProviderRequestBody {
  api_key?: string;
  model?: string;
}

/** PublishUpdate in a request body: the fields the engine requires, and any of the others. */
export interface PublishUpdateBody {
  title?: string | null;
  description?: string | null;
  tags?: string | null;
  thumbnail?: "none" | "panel" | "file" | null;
  thumbnail_file?: string | null;
  privacy?: "private" | "unlisted" | "public" | null;
  publish_at?: string | null;
  video?: string | null;
}

/** SuwayomiSetupRequest in a request body: the fields the engine requires, and any of the others. */
export interface SuwayomiSetupRequestBody {
  repo?: string;
}

/** SuwayomiDownloadRequest in a request body: the fields the engine requires, and any of the others. */
export interface SuwayomiDownloadRequestBody {
  manga_id: number;
  chapter_ids: number[];
}

/** VoiceImportRequest in a request body: the fields the engine requires, and any of the others. */
export interface VoiceImportRequestBody {
  name: string;
  path: string;
}

/** VoiceRename in a request body: the fields the engine requires, and any of the others. */
export interface VoiceRenameBody {
  name: string;
}

/** ExportOptions in a request body: the fields the engine requires, and any of the others. */
export interface ExportOptionsBody {
  aspect_ratio?: "16:9" | "9:16" | "1:1" | "4:5";
  resolution?: 720 | 1080;
  fps?: 24 | 30 | 60;
  motion?: "alternate" | "still" | "zoom_in" | "zoom_out" | "pan_left" | "pan_right" | "pan_up" | "pan_down";
  background?: "blur" | "black";
}

/** ExportDefaults in a request body: the fields the engine requires, and any of the others. */
export interface ExportDefaultsBody {
  target?: "capcut" | "resolve";
  aspect_ratio?: "16:9" | "9:16" | "1:1" | "4:5";
  fps?: 24 | 25 | 30 | 60;
  output_folder?: string;
  subtitles?: boolean;
  subtitle_style?: Record<string, unknown>;
  blur_level?: number;
  rotation_deg?: 0 | 90 | -90 | 180;
  flip_h?: boolean;
  watermark?: string;
  watermark_position?: "bottom-right" | "bottom-left" | "top-right" | "top-left" | "center";
  randomize_camera?: boolean;
  camera_pool?: string[];
  camera_default?: string;
  randomize_animation?: boolean;
  intro_pool?: string[];
  outro_pool?: string[];
  intro_default?: string;
  outro_default?: string;
  transition_pool?: string[];
  transition_default?: string;
}

/** SilenceSettings in a request body: the fields the engine requires, and any of the others. */
export interface SilenceSettingsBody {
  enabled?: boolean;
  threshold_db?: number;
  min_silence_ms?: number;
  keep_ms?: number;
}

/** AutomationSettings in a request body: the fields the engine requires, and any of the others. */
export interface AutomationSettingsBody {
  mode?: "automated" | "supervised";
  build_timeline?: boolean;
  overlap_voice?: boolean;
}

/** SuwayomiSettings in a request body: the fields the engine requires, and any of the others. */
export interface SuwayomiSettingsBody {
  url?: string;
  username?: string;
  password?: string;
  download_folder?: string;
  managed?: boolean;
  autostart?: boolean;
}

/** YouTubeTemplates in a request body: the fields the engine requires, and any of the others. */
export interface YouTubeTemplatesBody {
  title?: string;
  description?: string;
  tags?: string;
  thumbnail?: "none" | "panel" | "file";
  thumbnail_file?: string;
}

/** YouTubeSettings in a request body: the fields the engine requires, and any of the others. */
export interface YouTubeSettingsBody {
  enabled?: boolean;
  client_id?: string;
  client_secret?: string;
  refresh_token?: string;
  channel?: Record<string, unknown>;
  watch_folder?: string;
  privacy?: "private" | "unlisted" | "public";
  category_id?: string;
  made_for_kids?: boolean;
  synthetic_media?: boolean;
  templates?: YouTubeTemplatesBody;
}

/** SettingsUpdate in a request body: the fields the engine requires, and any of the others. */
export interface SettingsUpdateBody {
  silence?: SilenceSettingsBody | null;
  narration_mode?: "generate" | "rewrite" | null;
  export_defaults?: ExportDefaultsBody | null;
  automation?: AutomationSettingsBody | null;
  suwayomi?: SuwayomiSettingsBody | null;
  youtube?: YouTubeSettingsBody | null;
  llm_provider?: string | null;
  llm_model?: string | null;
  gemini_api_key?: string | null;
  openai_api_key?: string | null;
  anthropic_api_key?: string | null;
  ollama_api_key?: string | null;
  ollama_base_url?: string | null;
  claude_cli_path?: string | null;
  codex_cli_path?: string | null;
  tts_engine?: string | null;
  tts_engine_params?: Record<string, Record<string, unknown>> | null;
  tts_engine_keys?: Record<string, string> | null;
  tts_provider?: string | null;
  tts_voice?: string | null;
  tts_model?: string | null;
  mp4_defaults?: ExportOptionsBody | null;
}

/** Every documented route ("METHOD /path"): the body it takes and what it answers with status 200. */
export interface ApiRoutes {
  "GET /api/thumbs/{pid}/{cid}/{filename}": { body: never; answer: unknown };
  "GET /api/settings": { body: never; answer: unknown };
  "PUT /api/settings": { body: SettingsUpdateBody; answer: unknown };
  "GET /api/providers/{provider}/models": { body: never; answer: unknown };
  "POST /api/providers/{provider}/models": { body: ProviderRequestBody; answer: unknown };
  "POST /api/providers/{provider}/test": { body: ProviderRequestBody; answer: unknown };
  "GET /api/": { body: never; answer: unknown };
  "GET /api/config": { body: never; answer: unknown };
  "GET /api/projects": { body: never; answer: Project[] };
  "POST /api/projects": { body: ProjectCreateBody; answer: Project };
  "GET /api/projects/{pid}": { body: never; answer: Project };
  "DELETE /api/projects/{pid}": { body: never; answer: unknown };
  "POST /api/projects/{pid}/chapters": { body: ChapterCreateBody; answer: Project };
  "DELETE /api/projects/{pid}/chapters/{cid}": { body: never; answer: Project };
  "PATCH /api/projects/{pid}/chapters/{cid}": { body: ChapterCreateBody; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/panels": { body: FormData; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/panels/import": { body: PanelImportRequestBody; answer: Project };
  "PUT /api/projects/{pid}/chapters/{cid}/panels/reorder": { body: ReorderRequestBody; answer: Project };
  "DELETE /api/projects/{pid}/chapters/{cid}/panels/{panel_id}": { body: never; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/pages": { body: FormData; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/pages/import": { body: PageImportRequestBody; answer: Project };
  "DELETE /api/projects/{pid}/chapters/{cid}/pages/{page_id}": { body: never; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/match": { body: never; answer: Project };
  "POST /api/projects/{pid}/match": { body: MatchRequestBody; answer: Project };
  "POST /api/projects/{pid}/panels/distribute": { body: DistributeRequestBody; answer: Project };
  "GET /api/context/{pid}/{cid}/{panel_id}": { body: never; answer: unknown };
  "POST /api/projects/{pid}/chapters/{cid}/analyze": { body: never; answer: Project };
  "PUT /api/projects/{pid}/chapters/{cid}/script": { body: ScriptUpdateBody; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/script": { body: never; answer: Project };
  "PUT /api/projects/{pid}/editorial": { body: EditorialUpdateBody; answer: Project };
  "PUT /api/projects/{pid}/chapters/{cid}/script/import": { body: ScriptImportRequestBody; answer: Project };
  "POST /api/projects/{pid}/scripts/full": { body: FullScriptRequestBody; answer: unknown };
  "PUT /api/projects/{pid}/chapters/{cid}/script/import-file": { body: ScriptFileImportRequestBody; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/render": { body: never; answer: Project };
  "GET /api/tts/catalog": { body: never; answer: unknown };
  "GET /api/tts/check/{engine}": { body: never; answer: unknown };
  "POST /api/tts/voices/{engine}": { body: never; answer: unknown };
  "POST /api/tts/preview/{engine}": { body: never; answer: unknown };
  "GET /api/voices": { body: never; answer: unknown };
  "POST /api/voices": { body: FormData; answer: unknown };
  "POST /api/voices/import": { body: VoiceImportRequestBody; answer: unknown };
  "DELETE /api/voices/{vid}": { body: never; answer: unknown };
  "PATCH /api/voices/{vid}": { body: VoiceRenameBody; answer: unknown };
  "GET /api/voices/{vid}/audio": { body: never; answer: unknown };
  "POST /api/projects/{pid}/chapters/{cid}/voice": { body: VoiceRequestBody; answer: Project };
  "POST /api/projects/{pid}/voice": { body: VoiceRequestBody; answer: Project };
  "POST /api/projects/{pid}/chapters/bulk": { body: BulkChaptersRequestBody; answer: Project };
  "GET /api/projects/{pid}/autopilot/plan": { body: never; answer: unknown };
  "POST /api/projects/{pid}/autopilot": { body: AutopilotRequestBody; answer: Project };
  "POST /api/projects/{pid}/autopilot/stop": { body: never; answer: Project };
  "POST /api/projects/{pid}/autopilot/review": { body: ReviewRequestBody; answer: Project };
  "POST /api/projects/{pid}/run": { body: RunRequestBody; answer: Project };
  "GET /api/scene/catalog": { body: never; answer: unknown };
  "GET /api/editors": { body: never; answer: unknown };
  "GET /api/projects/{pid}/chapters/{cid}/scene/preview": { body: never; answer: unknown };
  "GET /api/projects/{pid}/scene/preview": { body: never; answer: unknown };
  "POST /api/projects/{pid}/chapters/{cid}/scene/export": { body: SceneExportRequestBody; answer: Project };
  "POST /api/projects/{pid}/scene/export": { body: SceneExportRequestBody; answer: Project };
  "GET /api/projects/{pid}/timeline/{scope}": { body: never; answer: unknown };
  "PUT /api/projects/{pid}/timeline/{scope}": { body: MotionUpdateBody; answer: unknown };
  "POST /api/projects/{pid}/timeline/{scope}/reapply": { body: never; answer: unknown };
  "POST /api/projects/{pid}/timeline/{scope}/build": { body: never; answer: Project };
  "GET /api/projects/{pid}/chapters/{cid}/export/script.txt": { body: never; answer: unknown };
  "GET /api/projects/{pid}/chapters/{cid}/export/script.pdf": { body: never; answer: unknown };
  "POST /api/projects/{pid}/export/bundle": { body: never; answer: unknown };
  "GET /api/suwayomi/server": { body: never; answer: unknown };
  "GET /api/suwayomi/server/latest": { body: never; answer: unknown };
  "POST /api/suwayomi/server/setup": { body: SuwayomiSetupRequestBody; answer: unknown };
  "POST /api/suwayomi/server/start": { body: never; answer: unknown };
  "POST /api/suwayomi/server/stop": { body: never; answer: unknown };
  "POST /api/suwayomi/server/forget": { body: never; answer: unknown };
  "GET /api/suwayomi/status": { body: never; answer: unknown };
  "GET /api/suwayomi/stores": { body: never; answer: unknown };
  "POST /api/suwayomi/stores": { body: never; answer: unknown };
  "DELETE /api/suwayomi/stores": { body: never; answer: unknown };
  "GET /api/suwayomi/extensions": { body: never; answer: unknown };
  "POST /api/suwayomi/extensions/{pkg}/{action}": { body: never; answer: unknown };
  "GET /api/suwayomi/sources": { body: never; answer: unknown };
  "GET /api/suwayomi/browse": { body: never; answer: unknown };
  "GET /api/suwayomi/library": { body: never; answer: unknown };
  "GET /api/suwayomi/manga/{manga_id}": { body: never; answer: unknown };
  "POST /api/suwayomi/manga/{manga_id}/library": { body: never; answer: unknown };
  "GET /api/suwayomi/rating": { body: never; answer: unknown };
  "GET /api/suwayomi/manga/{manga_id}/chapters": { body: never; answer: unknown };
  "GET /api/suwayomi/chapter/{chapter_id}/pages": { body: never; answer: unknown };
  "GET /api/suwayomi/image": { body: never; answer: unknown };
  "GET /api/suwayomi/file": { body: never; answer: unknown };
  "GET /api/suwayomi/downloads": { body: never; answer: unknown };
  "POST /api/suwayomi/downloads": { body: SuwayomiDownloadRequestBody; answer: unknown };
  "GET /api/youtube/status": { body: never; answer: unknown };
  "POST /api/youtube/auth/start": { body: never; answer: unknown };
  "GET /api/youtube/oauth/callback": { body: never; answer: unknown };
  "POST /api/youtube/signout": { body: never; answer: unknown };
  "GET /api/youtube/publish/{pid}": { body: never; answer: unknown };
  "PUT /api/youtube/publish/{pid}": { body: PublishUpdateBody; answer: unknown };
  "POST /api/youtube/publish/{pid}/upload": { body: PublishUpdateBody; answer: unknown };
  "POST /api/youtube/publish/{pid}/dismiss": { body: never; answer: unknown };
  "POST /api/projects/{pid}/script-downloads": { body: DownloadRequestBody; answer: unknown };
  "GET /api/projects/{pid}/script-downloads/{filename}": { body: never; answer: unknown };
  "DELETE /api/settings/keys/{provider}": { body: never; answer: unknown };
  "GET /api/sponsors": { body: never; answer: unknown };
  "GET /api/mp4/status": { body: never; answer: unknown };
  "POST /api/projects/{pid}/mp4": { body: ExportOptionsBody; answer: Project };
  "POST /api/projects/{pid}/chapters/{cid}/mp4": { body: ExportOptionsBody; answer: Project };
  "GET /api/tts/kokoro/setup": { body: never; answer: unknown };
  "POST /api/tts/kokoro/setup": { body: never; answer: unknown };
}
