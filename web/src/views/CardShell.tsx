import type { ReactNode } from "react";

export function HouseLogo() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="26"
      height="26"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d="M3 21h18M4 21V10l8-6 8 6v11M9 21v-6h6v6" />
    </svg>
  );
}

export function CardShell({ children }: { children?: ReactNode }) {
  return (
    <main className="shell">
      <section className="card">
        <div className="mark" aria-hidden="true">
          <HouseLogo />
        </div>
        {children}
      </section>
    </main>
  );
}

export function LoadingCard() {
  return (
    <CardShell>
      <p className="lede">Chargement…</p>
    </CardShell>
  );
}
