import { ChevronDown, LogOut, Moon, Settings, Sun, UserRound } from "lucide-react";
import { useNavigate } from "react-router-dom";
import { useAuth } from "@/auth/AuthProvider";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { whenAllowed, type Guard } from "@/lib/confirm";
import { useTheme, type Theme } from "@/theme/ThemeProvider";

export function accountLabel(user: { displayName?: string | null; email?: string | null } | null): string {
  return user?.displayName || (user?.email ? user.email.split("@")[0] : "") || "Account";
}

export function AccountMenu({ beforeLogout }: { beforeLogout?: Guard }) {
  const auth = useAuth();
  const { theme, setTheme } = useTheme();
  const navigate = useNavigate();
  if (!auth) return null;
  const label = accountLabel(auth.user);

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <button type="button" className="free-account-trigger" aria-label={`Account menu: ${label}`} title={label}>
          <UserRound aria-hidden="true" className="rounded-full" />
          <span className="truncate">{label}</span>
          <ChevronDown aria-hidden="true" />
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="free-account-menu w-64 max-w-[calc(100vw-32px)]">
        <DropdownMenuLabel>
          <span className="block truncate font-bold">{label}</span>
          <span className="block truncate text-xs font-normal text-muted-foreground">{auth.user?.email}</span>
        </DropdownMenuLabel>
        <DropdownMenuSeparator />
        <DropdownMenuItem asChild>
          <a
            href="#/settings"
            onClick={(event) => {
              event.preventDefault();
              void whenAllowed(beforeLogout, () => navigate("/settings"));
            }}
          >
            <Settings aria-hidden="true" />
            Settings
          </a>
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuLabel className="text-xs text-muted-foreground">Appearance</DropdownMenuLabel>
        <DropdownMenuRadioGroup value={theme || "dark"} onValueChange={(value) => setTheme(value as Theme)}>
          <DropdownMenuRadioItem value="light">
            <Sun aria-hidden="true" />
            Light
          </DropdownMenuRadioItem>
          <DropdownMenuRadioItem value="dark">
            <Moon aria-hidden="true" />
            Dark
          </DropdownMenuRadioItem>
        </DropdownMenuRadioGroup>
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => void whenAllowed(beforeLogout, () => void auth.logout())}>
          <LogOut aria-hidden="true" />
          Sign out
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
