import { CardShell } from "./CardShell";
import { ErrorLine } from "./ErrorLine";

export interface PairingViewProps {
  busy: boolean;
  error: string | null;
  onPair: () => void;
}

export function PairingView({ busy, error, onPair }: PairingViewProps) {
  return (
    <CardShell>
      <p className="kicker">Application de bureau</p>
      <h1>Lodera</h1>
      <p className="lede">
        {"Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme hors ligne."}
      </p>
      <button type="button" className="cta" disabled={busy} onClick={onPair}>
        {busy ? "Autorisez dans le navigateur…" : "Connecter cet ordinateur"}
      </button>
      <ErrorLine error={error} />
      <p className="foot">
        {"Une page Lodera s'ouvre dans votre navigateur pour autoriser cet appareil. " +
          "Aucun mot de passe n'est transmis à l'application."}
      </p>
    </CardShell>
  );
}
