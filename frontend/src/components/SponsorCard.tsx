import { ExternalLink, Megaphone } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { getSponsors, openUrl, type Placement } from "@/lib/api";
import { apiErrorText } from "@/lib/errors";

const ROTATE_MS = 45_000;

export function SponsorCard() {
  const [placements, setPlacements] = useState<Placement[]>([]);
  const [index, setIndex] = useState(0);

  useEffect(() => {
    let gone = false;
    getSponsors()
      .then((answer) => {
        if (!gone) setPlacements(Array.isArray(answer?.placements) ? answer.placements : []);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  const count = placements.length;
  useEffect(() => {
    if (count < 2) return;
    const timer = setInterval(() => setIndex((i) => (i + 1) % count), ROTATE_MS);
    return () => clearInterval(timer);
  }, [count]);

  const placement = count ? placements[index % count] : undefined;
  const picture = placement?.image_url || "";

  const visit = async () => {
    try {
      await openUrl(placement?.url);
    } catch (error) {
      toast.error(apiErrorText(error));
    }
  };

  return (
    <aside className="free-sponsor" aria-label="Sponsor placement">
      {picture ? (
        <img
          key={picture}
          src={picture}
          alt=""
          onError={(event) => {
            event.currentTarget.hidden = true;
          }}
        />
      ) : (
        <Megaphone aria-hidden="true" data-testid="sponsor-megaphone" />
      )}
      <div>
        <small>{placement ? "Sponsored" : "Sponsor space"}</small>
        <strong>{placement?.name || "Anime, kelvo & creator gear"}</strong>
        <span>{placement?.headline || "No sponsor currently booked"}</span>
      </div>
      {placement && (
        <button
          type="button"
          className="free-icon"
          title={`Visit ${placement.name}`}
          aria-label={`Visit ${placement.name}`}
          onClick={visit}
        >
          <ExternalLink aria-hidden="true" />
        </button>
      )}
    </aside>
  );
}
