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
