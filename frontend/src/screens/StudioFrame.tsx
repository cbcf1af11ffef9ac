import type { ComponentProps, ReactNode } from "react";
import { PageHeader } from "@/components/PageHeader";
import { SponsorCard } from "@/components/SponsorCard";

/** The signed-in page frame: header, content column and the sponsor strip. */
export function StudioFrame({ header, children }: { header?: ComponentProps<typeof PageHeader>; children?: ReactNode }) {
  return (
    <div className="free-app">
      <PageHeader {...header} />
      <main className="free-dashboard">
        {children}
        <SponsorCard />
      </main>
    </div>
  );
}

/** A page whose data has not arrived yet: its header over the load's error, or else the loading line. */
export function LoadingFrame({ header, error, loading }: { header: ReactNode; error?: string | null; loading: string }) {
  return (
    <div className="free-app">
      {header}
      <main className="free-dashboard">
        {error ? (
          <p className="free-error" role="alert">
            {error}
          </p>
        ) : (
          <p role="status">{loading}</p>
        )}
      </main>
    </div>
  );
}
