import { memo } from "react";
import type { Activity, ActivityKind } from "../records";

export const activity_labels: Record<ActivityKind, string> = {
  downloaded: "reçu",
  uploaded: "envoyé",
  moved: "renommé",
  folder: "dossier",
  removed: "supprimé ici",
  pushed: "supprimé du coffre",
  conflict: "conflit — votre version est à côté",
  waiting: "toujours en attente — réessayé à chaque passe",
};

// One formatter for every line: building one per call (toLocaleTimeString does) cost the
// page most of its time at each batch of a large sync.
const activityTime = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit" });

export function formatActivityTime(at: number): string {
  return activityTime.format(new Date(at * 1000));
}

// A line already shown is drawn again only when its record changes: a batch adds lines
// on top and leaves the others as they were.
const ActivityLine = memo(function ActivityLine({ item }: { item: Activity }) {
  return (
    <li>
      <span className={`tag ${item.kind}`}>{Object.hasOwn(activity_labels, item.kind) ? activity_labels[item.kind] : item.kind}</span>
      <span className="name">{item.name}</span>
      <time>{formatActivityTime(item.at)}</time>
    </li>
  );
});

// An item is known by its time and path. Two changes of one path in the same second
// would share that key, so repeats get a count, taken from the oldest end so that the
// items already shown keep theirs when a new one arrives on top.
function itemKeys(activity: Activity[]): string[] {
  const seen = new Map<string, number>();
  const keys = new Array<string>(activity.length);
  for (let i = activity.length - 1; i >= 0; i--) {
    const base = `${activity[i].at}-${activity[i].path}`;
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    keys[i] = count === 0 ? base : `${base}#${count}`;
  }
  return keys;
}

export function ActivityFeed({ activity }: { activity: Activity[] }) {
  const keys = itemKeys(activity);
  return (
    <div className="feed">
      <p className="kicker">Activité</p>
      {activity.length === 0 ? (
        <p className="foot">
          {"Rien n'a bougé depuis l'ouverture de la fenêtre. " +
            "Le coffre est relu chaque minute, et à chaque fois que vous touchez au dossier."}
        </p>
      ) : (
        <ul>
          {activity.map((item, i) => (
            <ActivityLine key={keys[i]} item={item} />
          ))}
        </ul>
      )}
    </div>
  );
}
