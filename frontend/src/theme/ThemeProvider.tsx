import { createContext, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";

export type Theme = "light" | "dark";

export interface ThemeValue {
  theme: Theme;
  setTheme: (theme: Theme) => void;
}

export const ThemeContext = createContext<ThemeValue>({ theme: "dark", setTheme: () => {} });

export const useTheme = () => useContext(ThemeContext);

function storedTheme(storageKey: string, fallback: Theme): Theme {
  try {
    return window.localStorage.getItem(storageKey) === "light" ? "light" : fallback;
  } catch {
    return fallback;
  }
}

export function ThemeProvider({
  children,
  defaultTheme = "dark",
  storageKey = "vaduz-appearance",
}: {
  children: ReactNode;
  defaultTheme?: Theme;
  storageKey?: string;
}) {
  const [theme, setTheme] = useState<Theme>(() => storedTheme(storageKey, defaultTheme));

  // Before the browser paints: the page never shows, and no script ever reads, a screen without its theme.
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("light", theme === "light");
    root.classList.toggle("dark", theme === "dark");
    root.style.colorScheme = theme;
    try {
      window.localStorage.setItem(storageKey, theme);
    } catch {
      // the choice is simply not remembered
    }
  }, [theme, storageKey]);

  const value = useMemo(() => ({ theme, setTheme }), [theme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
