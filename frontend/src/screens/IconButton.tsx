import type { LucideIcon } from "lucide-react";

/** A square icon button whose accessible name may say more than its tooltip. */
export function IconButton({
  icon: Icon,
  title,
  label = title,
  disabled,
  onClick,
}: {
  icon: LucideIcon;
  title: string;
  label?: string;
  disabled?: boolean;
  onClick: () => unknown;
}) {
  return (
    <button type="button" className="free-icon" title={title} aria-label={label} disabled={disabled} onClick={() => void onClick()}>
      <Icon aria-hidden="true" />
    </button>
  );
}
