import { cn } from "@/lib/utils";

export function BrandMark({ className, decorative = false }: { className?: string; decorative?: boolean }) {
  return (
    <img
      src="/branding/veltrane-mark.png"
      width={48}
      height={48}
      draggable={false}
      alt={decorative ? "" : "Veltrane"}
      className={cn("veltrane-mark", className)}
    />
  );
}
