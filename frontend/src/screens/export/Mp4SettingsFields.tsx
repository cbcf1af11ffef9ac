import type { ExportOptions } from "@/lib/api-types";

export type Mp4Options = ExportOptions;

export const DEFAULT_MP4_OPTIONS: Mp4Options = {
  aspect_ratio: "16:9",
  resolution: 1080,
  fps: 30,
  motion: "alternate",
  background: "blur",
};

type Field = { label: string; member: keyof Mp4Options; numeric: boolean; options: [string | number, string][] };

const FIELDS: Field[] = [
  { label: "Aspect ratio", member: "aspect_ratio", numeric: false, options: ["16:9", "9:16", "1:1", "4:5"].map((v) => [v, v]) },
  { label: "Resolution", member: "resolution", numeric: true, options: [[1080, "1080p"], [720, "720p"]] },
  { label: "Frame rate", member: "fps", numeric: true, options: [24, 30, 60].map((v) => [v, `${v} fps`]) },
  {
    label: "Camera motion",
    member: "motion",
    numeric: false,
    options: [
      ["alternate", "Alternating motion"],
      ["still", "Still"],
      ["zoom_in", "Zoom in"],
      ["zoom_out", "Zoom out"],
      ["pan_up", "Pan up"],
      ["pan_down", "Pan down"],
      ["pan_left", "Pan left"],
      ["pan_right", "Pan right"],
    ],
  },
  { label: "Background", member: "background", numeric: false, options: [["blur", "Blurred panel"], ["black", "Black"]] },
];

/** The five MP4 options, shared by the export step and the settings screen's defaults. */
export function Mp4SettingsFields({
  value,
  onChange,
  disabled = false,
}: {
  value: Mp4Options;
  onChange: (next: Mp4Options) => void;
  disabled?: boolean;
}) {
  return (
    <fieldset className="free-fields" disabled={disabled}>
      {FIELDS.map(({ label, member, numeric, options }) => (
        <label key={member}>
          {label}
          <select
            value={String(value[member])}
            onChange={(event) =>
              onChange({ ...value, [member]: numeric ? Number(event.target.value) : event.target.value })
            }
          >
            {options.map(([optionValue, text]) => (
              <option key={optionValue} value={String(optionValue)}>
                {text}
              </option>
            ))}
          </select>
        </label>
      ))}
    </fieldset>
  );
}
