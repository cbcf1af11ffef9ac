import { ArrowLeft, Settings } from "lucide-react";
import type { MouseEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { AccountMenu } from "@/auth/AccountMenu";
import { BrandMark } from "@/components/BrandMark";
import { useGuide } from "@/guide/GuideProvider";
import { allowAll, whenAllowed, type Guard } from "@/lib/confirm";

export function PageHeader({
  title = "Veltrane",
  back = "/",
  home = false,
  onNavigate = allowAll,
}: {
  title?: string;
  back?: string;
  home?: boolean;
  onNavigate?: Guard;
}) {
  const guide = useGuide();
  const navigate = useNavigate();
  const guarded = (to: string) => (event: MouseEvent) => {
    event.preventDefault();
    void whenAllowed(onNavigate, () => navigate(to));
  };

  return (
    <header className="free-header">
      <div className="free-brand">
        {!home && (
          <Link to={back} className="free-icon" title="Back" aria-label="Back" onClick={guarded(back)}>
            <ArrowLeft aria-hidden="true" />
          </Link>
        )}
        <BrandMark decorative className="free-brand-icon" />
        <div>
          <h1>{title}</h1>
          <small className="free-muted">{title === "Veltrane" ? "Vaduz studio" : "Veltrane"}</small>
        </div>
      </div>
      <div className="free-header-actions">
        {guide && (
          <button type="button" onClick={() => guide.start()}>
            Tutorial
          </button>
        )}
        <Link to="/settings" className="free-icon" title="Settings" aria-label="Settings" onClick={guarded("/settings")}>
          <Settings aria-hidden="true" />
        </Link>
        <AccountMenu beforeLogout={onNavigate} />
      </div>
    </header>
  );
}
