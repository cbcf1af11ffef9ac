export function ProgressLine({ label, value }: { label: string; value?: number | null }) {
  const shown = value ?? 0;
  return (
    <div className="free-progress" role="status">
      <span>{`${label} ${shown}%`}</span>
      <progress max={100} value={shown} />
    </div>
  );
}
