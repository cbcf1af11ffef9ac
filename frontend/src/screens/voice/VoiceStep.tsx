import { AudioLines } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { ProgressLine } from "@/components/ProgressLine";
import { Button } from "@/components/ui/button";
import { checkSpeechEngine, mediaUrl, startChapterVoice, type EngineCheck } from "@/lib/api";
import { apiErrorText } from "@/lib/errors";
import { KokoroSetup } from "@/screens/kokoro/KokoroSetup";
import { isReadyLine } from "@/screens/workspace/model";
import type { StepProps } from "@/screens/workspace/steps";

/** How the studio names a speech engine: the two it offers by their names, any other by its id. */
export function engineLabel(engine: string): string {
  if (engine === "edge") return "Edge TTS";
  if (engine === "kokoro") return "Kokoro";
  return engine;
}

/**
 * The readiness of `engine`, asked when it changes; `recheck` asks again. An answer for an engine that is
 * no longer the chosen one is dropped.
 */
export function useEngineCheck(engine: string | null) {
  const [check, setCheck] = useState<EngineCheck | null>(null);
  const current = useRef(engine);
  current.current = engine;

  const recheck = useCallback(async () => {
    const asked = current.current;
    if (asked === null) return;
    let answer: EngineCheck;
    try {
      answer = await checkSpeechEngine(asked);
    } catch (failure) {
      answer = { ready: false, hint: apiErrorText(failure) };
    }
    if (current.current === asked) setCheck(answer);
  }, []);

  useEffect(() => {
    setCheck(null);
    void recheck();
  }, [engine, recheck]);

  return { check, recheck };
}

export function VoiceStep({ project, chapter, settings, locked, action, setStep }: StepProps) {
  const engine: string = settings?.tts_engine || "edge";
  const { check, recheck } = useEngineCheck(engine);
  const [onlyMissing, setOnlyMissing] = useState(true);

  const segments = chapter.segments ?? [];
  const readyLines = segments.filter(isReadyLine).length;
  const engineReady = Boolean(check?.ready);
  const generateDisabled =
    locked || !engineReady || segments.length === 0 || (onlyMissing && readyLines === segments.length);

  const generate = () => action(() => startChapterVoice(project.id, chapter.id, { only_missing: onlyMissing }));

  let notice = null;
  if (engine === "kokoro" && !engineReady) {
    notice = <KokoroSetup onReady={recheck} />;
  } else if (check && !check.ready) {
    notice = (
      <p className="free-error" role="alert">
        {check.hint}
      </p>
    );
  }

  return (
    <section aria-label="Voice">
      <div className="free-section-heading">
        <div>
          <h2>Narration voice</h2>
          <p className="free-muted">{`${engineLabel(engine)} / ${readyLines} of ${segments.length} lines ready`}</p>
        </div>
        <div className="free-actions">
          <Button className="free-primary" type="button" disabled={generateDisabled} onClick={() => void generate()}>
            <AudioLines aria-hidden="true" />
            Generate voice
          </Button>
          <button type="button" disabled={locked || readyLines === 0} onClick={() => setStep("export")}>
            Continue to export
          </button>
        </div>
      </div>
      {notice}
      <label className="free-checkbox">
        <input
          type="checkbox"
          checked={onlyMissing}
          disabled={locked}
          onChange={(event) => setOnlyMissing(event.target.checked)}
        />
        Only generate missing narration
      </label>
      {chapter.status === "voicing" && <ProgressLine label="Recording narration" value={chapter.progress} />}
      {segments.length === 0 && <p className="free-muted">No script lines yet.</p>}
      <ol className="free-voice-lines">
        {segments.map((segment) => (
          <li key={segment.id}>
            <span className="free-line-number">{segment.panel_order}</span>
            <p>{segment.text}</p>
            {segment.audio_filename && (
              <audio
                controls
                preload="none"
                aria-label={`Narration for panel ${segment.panel_order}`}
                src={mediaUrl(`/api/static/${project.id}/${chapter.id}/audio/${segment.audio_filename}`) ?? undefined}
              />
            )}
          </li>
        ))}
      </ol>
    </section>
  );
}
